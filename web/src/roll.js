// The piano roll on a canvas, drawn as `snt roll` draws its picture: the file's name and a
// legend of the channels that sound in the window (one colour each) above; time across with a
// seconds axis, pitch up over whole octaves with a label at every C, velocity as brightness;
// the drums of channel 10 in a lane of their own, a row for each sound; program and control
// changes as ticks on a lane below.
// The view zooms and scrolls in time; a playhead shows where the player is.
//
//   const roll = new SontraRoll(canvas);
//   roll.setSong(song);          // what a sontra player's notes() gives
//   roll.clear();                // no song
//
// The plain wheel is the page's; with Ctrl (or while the roll has the keyboard's focus) it
// zooms, and sideways it scrolls in time.
(function () {
  'use strict';

  // The palette and the frame of snt roll: the colour of channels 1 to 16 at full velocity.
  const CHANNEL_COLOURS = [
    0x0096F0, 0x4BFF00, 0xE100F0, 0xF0E14B, 0xE1691E, 0xFFC3FF, 0xF5FFE6, 0xFF0078,
    0x4BFFD2, 0xB478A5, 0x00D2FF, 0xB4A50F, 0x9669FF, 0xFFA587, 0x2DA587, 0xFF78E1];
  const MARGIN = 0x101014, PLOT = 0x1B1B24, DRUM_ROWS = [0x232332, 0x1E1E2B], LANE = 0x15151C,
        OCTAVE_LINE = 0x34344A, TEXT = 0xB4B4C0, TITLE = 0xE4E4EC, PLAYHEAD = 0xFFFFFF;
  const LEFT = 36, RIGHT = 10, TOP = 38, LANE_GAP = 4, LANE_HEIGHT = 24;
  const BOTTOM = LANE_GAP + LANE_HEIGHT + 22;
  const DRUM_GAP = 4, DRUM_ROW_MOST = 14, DRUM_SHARE = 0.4, DRUM_ALONE = 0.75, DRUM_LABEL_ROOM = 9;
  const TITLE_BASE = 15, LEGEND_BASE = 31;
  const MIN_KEYS = 24;
  const DRUMS = 9;
  const NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
  // General MIDI's drum sounds, keys 35 to 81 of channel 10.
  const DRUM_NAMES = ['Acoustic Bass Drum', 'Bass Drum 1', 'Side Stick', 'Acoustic Snare',
    'Hand Clap', 'Electric Snare', 'Low Floor Tom', 'Closed Hi-Hat', 'High Floor Tom',
    'Pedal Hi-Hat', 'Low Tom', 'Open Hi-Hat', 'Low-Mid Tom', 'Hi-Mid Tom', 'Crash Cymbal 1',
    'High Tom', 'Ride Cymbal 1', 'Chinese Cymbal', 'Ride Bell', 'Tambourine', 'Splash Cymbal',
    'Cowbell', 'Crash Cymbal 2', 'Vibraslap', 'Ride Cymbal 2', 'Hi Bongo', 'Low Bongo',
    'Mute Hi Conga', 'Open Hi Conga', 'Low Conga', 'High Timbale', 'Low Timbale', 'High Agogo',
    'Low Agogo', 'Cabasa', 'Maracas', 'Short Whistle', 'Long Whistle', 'Short Guiro',
    'Long Guiro', 'Claves', 'Hi Wood Block', 'Low Wood Block', 'Mute Cuica', 'Open Cuica',
    'Mute Triangle', 'Open Triangle'];
  const drumName = (key) => DRUM_NAMES[key - 35] || 'key ' + key;

  const rgb = (v) => [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  const css = (v) => '#' + v.toString(16).padStart(6, '0');
  // Velocity as brightness: from a quarter of the colour at the softest to all of it; each part
  // to 16 bits, rounded, then its upper 8 (as cairo fills the picture snt roll draws).
  function noteColour(channel, velocity) {
    const c = rgb(CHANNEL_COLOURS[channel]), p = rgb(PLOT);
    const f = 0.25 + 0.75 * velocity / 127;
    const part = (i) => Math.floor((p[i] / 255 + (c[i] / 255 - p[i] / 255) * f) * 65535 + 0.5) >> 8;
    return `rgb(${part(0)},${part(1)},${part(2)})`;
  }
  const COLOURS = [];
  for (let ch = 0; ch < 16; ++ch) {
    COLOURS.push([]);
    for (let v = 0; v < 128; ++v) COLOURS[ch].push(noteColour(ch, v));
  }

  // The legend, as snt roll lays it out: the channels that sound in the window (their notes
  // drawn), left to right from x0, each a swatch and its name; where they do not all fit before
  // x1, as many as leave room for "+N more" after them. Entries {channel (-1 for the rest and
  // for "no notes"), label, x}; width(label) measures a label.
  function legend(sounding, width, x0, x1) {
    const channels = [];
    for (let ch = 0; ch < 16; ++ch) if (sounding & (1 << ch)) channels.push(ch);
    if (!channels.length) return [{ channel: -1, label: 'no notes', x: x0 }];
    const entries = [];
    let x = x0;
    for (let i = 0; i < channels.length; ++i) {
      const ch = channels[i], label = 'ch ' + (ch + 1) + (ch === DRUMS ? ' drums' : '');
      const end = x + 14 + width(label), rest = channels.length - i - 1;
      // The last one needs only its own room; any other, room for the rest's count after it.
      const more = rest ? width(`+${rest} more`) + 10 : 0;
      if (end + more > x1) {
        const left = channels.length - i;
        entries.push({ channel: -1, label: `+${left} more`, x });
        return entries;
      }
      entries.push({ channel: ch, label, x });
      x = end + 10;
    }
    return entries;
  }

  // A tick step for the seconds axis with at least 60 pixels between ticks.
  function tickStep(seconds, pixels) {
    const steps = [0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800,
                   3600];
    for (const s of steps) if (s * pixels / seconds >= 60) return s;
    let s = 7200;
    while (s * pixels / seconds < 60) s *= 2;
    return s;
  }
  function tickLabel(t, step, minutes) {
    if (Math.abs(t) < 1e-9) t = 0;
    if (minutes) {
      const s = Math.round(t), two = (n) => String(n).padStart(2, '0');
      return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`
                       : `${Math.floor(s / 60)}:${two(s % 60)}`;
    }
    const decimals = step >= 1 ? 0 : step >= 0.1 && (step * 10) % 1 === 0 ? 1 : 2;
    return t.toFixed(decimals) + 's';
  }

  class SontraRoll {
    constructor(canvas) {
      this.canvas = canvas;
      this.song = null;
      this.from = 0;
      this.to = 1;
      this.playhead = null;
      this.onseek = null;
      this.onview = null;
      this.picture = document.createElement('canvas');
      new ResizeObserver(() => this.resize()).observe(canvas);
      this.bindInput();
      this.resize();
    }

    // The song (what a sontra player's notes() gives) under its title.
    setSong(song, title = '') {
      this.song = song;
      this.title = title;
      const n = song.notes;
      let low = 128, high = -1;
      const drums = new Array(128).fill(false);
      for (let i = 0; i < n.key.length; ++i) {
        if (n.channel[i] === DRUMS) {
          drums[n.key[i]] = true;
        } else {
          if (n.key[i] < low) low = n.key[i];
          if (n.key[i] > high) high = n.key[i];
        }
      }
      this.pitched = high >= 0;
      // Whole octaves around the keys used, at least two, within 0..127.
      if (high < 0) {
        low = 60;
        high = 83;
      } else {
        low = Math.floor(low / 12) * 12;
        high = Math.min(127, Math.floor(high / 12) * 12 + 11);
        while (high - low + 1 < MIN_KEYS) {
          if (high < 127) high = Math.min(127, high + 12);
          else low -= 12;
        }
      }
      this.low = low;
      this.keys = high - low + 1;
      this.drumKeys = [];
      for (let k = 0; k < 128; ++k) if (drums[k]) this.drumKeys.push(k);
      // An empty song still gets a second of axis.
      this.end = Math.max(song.end, 1);
      this.from = 0;
      this.to = this.end;
      this.layout();
      this.render();
    }

    // No song: the roll asks for one.
    clear() {
      this.song = null;
      this.title = '';
      this.playhead = null;
      this.drumKeys = [];
      this.from = 0;
      this.to = 1;
      this.layout();
      this.render();
    }

    // The frame in CSS pixels: the plot of pitched notes, the drum lane below it, the change
    // lane, the window of time and the keys.
    layout() {
      const g = this.picture.getContext('2d');
      g.font = '10px "DejaVu Sans", sans-serif';
      let labels = 0;
      for (const k of this.drumKeys || []) labels = Math.max(labels, g.measureText(drumName(k)).width);
      // Room on the left for the longest drum name, up to a third of the picture.
      const x0 = Math.max(LEFT, Math.min(Math.floor(this.w / 3), Math.ceil(labels) + 10));
      const bottom = this.h - BOTTOM;
      const p = { x0, x1: this.w - RIGHT, y0: TOP, y1: bottom, laneTop: bottom + LANE_GAP,
                  laneHeight: LANE_HEIGHT, drumTop: bottom, drumRowHeight: 0 };
      const rows = (this.drumKeys || []).length;
      this.drumRow = new Array(128).fill(-1);
      if (rows > 0) {
        const share = this.pitched ? DRUM_SHARE : DRUM_ALONE;
        p.drumRowHeight = Math.min(Math.max(Math.trunc(Math.trunc((bottom - p.y0) * share) / rows), 1),
                                   DRUM_ROW_MOST);
        p.drumTop = bottom - rows * p.drumRowHeight;
        p.y1 = Math.max(p.y0 + 1, p.drumTop - DRUM_GAP);
        this.drumKeys.forEach((k, r) => (this.drumRow[k] = r));
      }
      this.frame = p;
    }

    get plot() {
      return Object.assign({ from: this.from, to: this.to, low: this.low, keys: this.keys }, this.frame);
    }
    x(t) {
      const p = this.frame;
      return p.x0 + Math.floor((t - this.from) * (p.x1 - p.x0) / (this.to - this.from));
    }
    rowY(key) {
      const p = this.frame;
      return p.y1 - Math.round((key - this.low) * (p.y1 - p.y0) / this.keys);
    }
    // The top and bottom of a key's bars.
    row(key) {
      let top = this.rowY(key + 1), bottom = this.rowY(key);
      if (bottom - top >= 4) --bottom; // a dark line between neighbouring keys
      if (bottom <= top) bottom = top + 1;
      return [top, bottom];
    }
    // The lower edge of drum row r (row 0 at the bottom).
    drumRowBottom(r) {
      return this.frame.drumTop + (this.drumKeys.length - r) * this.frame.drumRowHeight;
    }

    resize() {
      const dpr = window.devicePixelRatio || 1;
      this.w = Math.max(200, Math.round(this.canvas.clientWidth || 1200));
      this.h = Math.max(120, Math.round(this.canvas.clientHeight || 480));
      for (const c of [this.canvas, this.picture]) {
        c.width = Math.round(this.w * dpr);
        c.height = Math.round(this.h * dpr);
      }
      this.dpr = dpr;
      this.layout();
      this.render();
    }

    // Zooms by factor around the playhead or the middle (Infinity: the whole song).
    zoom(factor) {
      if (!this.song) return;
      const span = this.to - this.from;
      let next = factor === Infinity ? this.end : Math.min(this.end, Math.max(0.5, span * factor));
      const centre = this.playhead !== null && this.playhead >= this.from && this.playhead <= this.to
        ? this.playhead : this.from + span / 2;
      this.view(centre - next / 2, next);
    }
    // Scrolls so that the window starts at this fraction of what lies outside it.
    scrollTo(fraction) {
      if (!this.song) return;
      const span = this.to - this.from;
      this.view(fraction * (this.end - span), span);
    }
    scrollBy(seconds) {
      this.view(this.from + seconds, this.to - this.from);
    }
    view(from, span) {
      from = Math.max(0, Math.min(from, this.end - span));
      this.from = from;
      this.to = from + span;
      this.render();
      if (this.onview) this.onview(this.end > span ? from / (this.end - span) : 0);
    }

    setPlayhead(t) {
      this.playhead = t;
      // Following the playhead: a window it has left moves on by a window.
      if (t !== null && this.song && (t > this.to || t < this.from) && this.to - this.from < this.end) {
        this.view(t - (this.to - this.from) * 0.1, this.to - this.from);
        return;
      }
      this.compose();
    }

    // Draws the frame, the notes, the changes and the legend into the picture, as snt roll
    // draws them.
    render() {
      const g = this.picture.getContext('2d', { alpha: false });
      g.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      g.imageSmoothingEnabled = false;
      const p = this.frame, fill = (x, y, w, h, c) => {
        g.fillStyle = typeof c === 'number' ? css(c) : c;
        g.fillRect(x, y, w, h);
      };
      const text = (x, y, s, colour = TEXT) => {
        g.fillStyle = css(colour);
        g.fillText(s, x, y);
      };
      g.font = '10px "DejaVu Sans", sans-serif';
      g.textBaseline = 'alphabetic';
      fill(0, 0, this.w, this.h, MARGIN);
      fill(p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0, PLOT);
      fill(p.x0, p.laneTop, p.x1 - p.x0, LANE_HEIGHT, LANE);
      if (!this.song) {
        text(p.x0, LEGEND_BASE, 'choose a file to show it here');
        this.compose();
        return;
      }
      // Octave lines and the C labels, each unless it would run into the one below.
      let lastLabel = 1e9;
      for (let k = this.low; k < this.low + this.keys; ++k) {
        if (k % 12 !== 0) continue;
        const y = this.rowY(k);
        if (k !== this.low) fill(p.x0, y, p.x1 - p.x0, 1, OCTAVE_LINE);
        const mid = (this.rowY(k) + this.rowY(k + 1)) / 2 + 3.5;
        if (lastLabel - mid < 11) continue;
        lastLabel = mid;
        const name = NAMES[k % 12] + (Math.floor(k / 12) - 1);
        text(p.x0 - 5 - g.measureText(name).width, mid, name);
      }
      // The drum lane: a row for each drum sound, named where there is room.
      lastLabel = 1e9;
      this.drumKeys.forEach((key, r) => {
        const yb = this.drumRowBottom(r);
        fill(p.x0, yb - p.drumRowHeight, p.x1 - p.x0, p.drumRowHeight, DRUM_ROWS[r % 2]);
        const mid = yb - p.drumRowHeight / 2 + 3.5;
        if (lastLabel - mid < DRUM_LABEL_ROOM) return;
        lastLabel = mid;
        const name = drumName(key);
        g.save();
        g.beginPath();
        g.rect(0, 0, p.x0 - 4, this.h);
        g.clip();
        text(Math.max(2, p.x0 - 5 - g.measureText(name).width), mid, name);
        g.restore();
      });
      // The seconds axis.
      const seconds = this.to - this.from, step = tickStep(seconds, p.x1 - p.x0);
      const tickTop = p.laneTop + LANE_HEIGHT + 2;
      let lastRight = -1e9;
      for (let t = Math.ceil(this.from / step - 1e-9) * step; t <= this.to + 1e-9; t += step) {
        const x = Math.min(Math.max(this.x(Math.round(t * 1024) / 1024), p.x0), p.x1 - 1);
        fill(x, tickTop, 1, 4, TEXT);
        const label = tickLabel(t, step, step >= 60), width = g.measureText(label).width;
        const lx = Math.min(Math.max(x - width / 2, 1), this.w - width - 1);
        if (lx > lastRight + 4) {
          text(lx, tickTop + 15, label);
          lastRight = lx + width;
        }
      }
      // The title: the file's name, cut short with an ellipsis where it is too long.
      g.font = 'bold 12px "DejaVu Sans", sans-serif';
      let title = this.title;
      const room = this.w - p.x0 - RIGHT;
      if (g.measureText(title).width > room) {
        const chars = [...title];
        while (chars.length && g.measureText(chars.join('') + '\u2026').width > room) chars.pop();
        title = chars.join('') + '\u2026';
      }
      text(p.x0, TITLE_BASE, title, TITLE);
      g.font = '10px "DejaVu Sans", sans-serif';
      // The notes in the window: a pitched note as a bar over its time in its key's row, a drum
      // as a stroke where it is struck (two or three pixels wide) in its sound's row; the changes
      // on their lane.
      const n = this.song.notes, rows = [];
      for (let k = 0; k < 128; ++k) rows.push(this.row(k));
      const inset = p.drumRowHeight >= 4 ? 1 : 0;
      let sounding = 0;
      for (let i = 0; i < n.start.length; ++i) {
        const s = n.start[i], e = n.end[i];
        if (s >= this.to || !(e > this.from || (e === s && s >= this.from))) continue;
        sounding |= 1 << n.channel[i];
        const drum = n.channel[i] === DRUMS ? 1 : 0;
        let xs = this.x(s), xe = this.x(e);
        if (drum) xe = xs + Math.min(Math.max(xe - xs, 2), 3);
        if (xe <= xs) xe = xs + 1;
        xs = Math.min(Math.max(xs, p.x0), p.x1 - 1);
        xe = Math.min(Math.max(xe, xs + 1), p.x1);
        let yt, yb;
        if (drum) {
          const r = this.drumRow[n.key[i]];
          if (r < 0) continue;
          yb = this.drumRowBottom(r) - inset;
          yt = yb + inset - p.drumRowHeight + inset;
        } else {
          [yt, yb] = rows[n.key[i]];
        }
        fill(xs, yt, xe - xs, yb - yt, COLOURS[n.channel[i]][n.velocity[i]]);
      }
      const c = this.song.changes;
      for (let i = 0; i < c.time.length; ++i) {
        const t = c.time[i];
        if (t < this.from || t > this.to) continue;
        const x = Math.min(Math.max(this.x(t), p.x0), p.x1 - 1);
        const top = c.program[i] ? p.laneTop : p.laneTop + LANE_HEIGHT / 2;
        fill(x, top, 1, p.laneTop + LANE_HEIGHT - top, CHANNEL_COLOURS[c.channel[i]]);
      }
      this.legend = legend(sounding, (label) => g.measureText(label).width, p.x0, p.x1);
      for (const e of this.legend) {
        if (e.channel >= 0) fill(Math.trunc(e.x), LEGEND_BASE - 9, 10, 10, CHANNEL_COLOURS[e.channel]);
        text(e.x + (e.channel >= 0 ? 14 : 0), LEGEND_BASE, e.label);
      }
      this.compose();
    }

    // The picture, and the playhead over it.
    compose() {
      const g = this.canvas.getContext('2d', { alpha: false });
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.drawImage(this.picture, 0, 0);
      const t = this.playhead;
      if (t === null || !this.song || t < this.from || t > this.to) return;
      const p = this.frame;
      g.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      g.fillStyle = css(PLAYHEAD);
      g.fillRect(Math.min(this.x(t), p.x1 - 1), p.y0, 1, p.laneTop + LANE_HEIGHT - p.y0);
    }

    // Keys, the wheel, dragging and clicks.
    bindInput() {
      const c = this.canvas;
      c.addEventListener('keydown', (e) => {
        if (!this.song) return;
        const span = this.to - this.from;
        const act = { '+': () => this.zoom(0.5), '=': () => this.zoom(0.5),
                      '-': () => this.zoom(2), '_': () => this.zoom(2),
                      '0': () => this.zoom(Infinity),
                      ArrowRight: () => this.scrollBy(span / 8), ArrowLeft: () => this.scrollBy(-span / 8),
                      PageDown: () => this.scrollBy(span), PageUp: () => this.scrollBy(-span),
                      Home: () => this.view(0, span), End: () => this.view(this.end, span) }[e.key];
        if (act) {
          e.preventDefault();
          act();
        }
      });
      // The wheel scrolls the page, unless Ctrl is held or the roll has the keyboard's focus:
      // then it zooms. A sideways wheel (or a trackpad's swipe) scrolls in time where the view
      // is not the whole song.
      c.addEventListener('wheel', (e) => {
        if (!this.song) return;
        const sideways = Math.abs(e.deltaX) > Math.abs(e.deltaY);
        if (sideways) {
          if (this.to - this.from >= this.end) return;
          e.preventDefault();
          this.scrollBy(e.deltaX / 500 * (this.to - this.from));
        } else if (e.ctrlKey || e.metaKey || c.matches(':focus-visible')) {
          e.preventDefault();
          if (e.deltaY) this.zoom(e.deltaY > 0 ? 1.25 : 0.8);
        }
      }, { passive: false });
      let drag = null;
      c.addEventListener('pointerdown', (e) => {
        drag = { x: e.clientX, from: this.from, moved: false };
        c.setPointerCapture(e.pointerId);
      });
      c.addEventListener('pointermove', (e) => {
        if (!drag || !this.song) return;
        const dx = e.clientX - drag.x;
        if (Math.abs(dx) > 3) drag.moved = true;
        if (drag.moved) {
          const p = this.plot, span = this.to - this.from;
          this.view(drag.from - dx * span / (p.x1 - p.x0), span);
        }
      });
      c.addEventListener('pointerup', (e) => {
        const d = drag;
        drag = null;
        if (!d || d.moved || !this.song || !this.onseek) return;
        const r = c.getBoundingClientRect(), p = this.plot;
        const x = e.clientX - r.left;
        if (x < p.x0 || x > p.x1) return;
        this.onseek(this.from + (x - p.x0) * (this.to - this.from) / (p.x1 - p.x0));
      });
    }
  }

  SontraRoll.CHANNEL_COLOURS = CHANNEL_COLOURS;
  SontraRoll.legend = legend;
  SontraRoll.PLOT = PLOT;
  window.SontraRoll = SontraRoll;
})();
