// The room's helper thread: cuts a copy of the room host's cell records into
// the base64 texts of the slices a late joiner is sent (roomworld.js).

import { sliceTexts } from './worldform.js';

onmessage = ({ data: { job, bytes, sliceBytes } }) => {
  postMessage({ job, texts: sliceTexts(bytes, sliceBytes) });
};
