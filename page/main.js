// The page's script: every part of the game, started once the document and
// its libraries are in (the frame loop starts itself), then what it offers
// outside itself.

import './keyboard.js';
import './editing.js';
import './start.js';
import './messages.js';
import './frame.js';
import './surface.js';
