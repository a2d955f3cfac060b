"""Decoded messages: the player's bytes as `snt dump --json` names them."""

import importlib
from typing import Any, Callable, NamedTuple, Optional, cast


class Message(NamedTuple):
    """One MIDI message of an event file, decoded as `snt dump --json` decodes it.

    seconds is its time from the start of the song and raw its bytes as the player hands them
    (the status byte first, also where the file relies on running status). type is snt dump's
    word for it; the fields that type has are set, the others are None:

    - "note_off", "note_on": channel, note, velocity (a note on of velocity 0 stays a note on)
    - "key_pressure": channel, note, value
    - "control_change": channel, control, value
    - "program_change": channel, program
    - "channel_pressure": channel, value
    - "pitch_bend": channel, pitch (-8192 to 8191, 0 the centre)
    - "sysex": data, the bytes between F0 and F7 (all after F0 where no F7 closes it)
    - "time_code_quarter_frame", "song_position" (value 0 to 16383), "song_select": value
    - "tune_request", "timing_clock", "start", "continue", "stop", "active_sensing",
      "system_reset": nothing more
    - "stray_data" (a data byte with no status before it), "undefined" (F4, F5, F7 alone, F9,
      FD): nothing more; raw holds the byte

    Channels count from 1 to 16, as snt dump and the channel numbers of MIDI devices count them
    (mido counts 0 to 15: to_mido() converts).
    """

    seconds: float
    type: str
    channel: Optional[int] = None
    note: Optional[int] = None
    velocity: Optional[int] = None
    control: Optional[int] = None
    program: Optional[int] = None
    value: Optional[int] = None
    pitch: Optional[int] = None
    data: Optional[bytes] = None
    raw: bytes = b""

    def to_mido(self) -> Any:
        """This message as a mido.Message (mido must be installed), its time the message's
        seconds from the start of the song. ValueError for what mido has no message for
        (stray data, undefined status bytes)."""
        try:
            mido = importlib.import_module("mido")
        except ImportError as e:
            raise ImportError("sontra: to_mido() needs mido (Debian's python3-mido, or "
                              "pip install mido)") from e
        return mido.Message.from_bytes(self.raw, time=self.seconds)


_CHANNEL_TYPES = ("note_off", "note_on", "key_pressure", "control_change", "program_change",
                  "channel_pressure", "pitch_bend")
_SYSTEM_TYPES = {0xF1: "time_code_quarter_frame", 0xF2: "song_position", 0xF3: "song_select",
                 0xF6: "tune_request", 0xF8: "timing_clock", 0xFA: "start", 0xFB: "continue",
                 0xFC: "stop", 0xFE: "active_sensing", 0xFF: "system_reset"}

# A Message from its fields in order, without NamedTuple's own checks.
_new_message = cast(Callable[[Any, Any], Message], tuple.__new__)


def decode(seconds: float, raw: bytes, _new: Callable[[Any, Any], Message] = _new_message,
           _M: Any = Message) -> Message:
    """The Message of one message's bytes as the player hands them (never empty: a channel
    message or a system common one comes whole, the player leaves out those cut short)."""
    s = raw[0]
    if 0x80 <= s < 0xF0:
        kind = s >> 4
        ch = (s & 15) + 1
        if kind <= 0x9:
            return _new(_M, (seconds, _CHANNEL_TYPES[kind - 8], ch, raw[1], raw[2], None, None,
                             None, None, None, raw))
        if kind == 0xB:
            return _new(_M, (seconds, "control_change", ch, None, None, raw[1], None, raw[2],
                             None, None, raw))
        if kind == 0xE:
            return _new(_M, (seconds, "pitch_bend", ch, None, None, None, None, None,
                             (raw[2] << 7 | raw[1]) - 8192, None, raw))
        if kind == 0xC:
            return _new(_M, (seconds, "program_change", ch, None, None, None, raw[1], None, None,
                             None, raw))
        if kind == 0xA:
            return _new(_M, (seconds, "key_pressure", ch, raw[1], None, None, None, raw[2], None,
                             None, raw))
        return _new(_M, (seconds, "channel_pressure", ch, None, None, None, None, raw[1], None,
                         None, raw))
    if s == 0xF0:
        data = raw[1:-1] if len(raw) > 1 and raw[-1] == 0xF7 else raw[1:]
        return _new(_M, (seconds, "sysex", None, None, None, None, None, None, None, data, raw))
    if s < 0x80:
        return _new(_M, (seconds, "stray_data", None, None, None, None, None, None, None, None,
                         raw))
    name = _SYSTEM_TYPES.get(s)
    if name is None:
        return _new(_M, (seconds, "undefined", None, None, None, None, None, None, None, None,
                         raw))
    value = None
    if s == 0xF2:
        value = raw[2] << 7 | raw[1]
    elif s == 0xF1 or s == 0xF3:
        value = raw[1]
    return _new(_M, (seconds, name, None, None, None, None, None, value, None, None, raw))
