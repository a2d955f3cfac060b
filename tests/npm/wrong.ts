// What the types refuse (tsc must fail on it): a word that no option has.
import { convert } from 'sontra';
void convert(new Uint8Array(0), { compliancy: 'gx' });
