// Texts as the page shows them: cut to a length, filled in, free of control
// characters.

// Text is cut in whole code points so that no emoji is split in half (a
// field's maxlength counts UTF-16 units, so text of emoji can stop short of
// it there). The pattern for each limit is made once.
const CUT_PATTERNS = new Map();   // limit -> pattern taking the first `limit` code points

function cutPattern(limit) {
  let pattern = CUT_PATTERNS.get(limit);
  if (!pattern) CUT_PATTERNS.set(limit, pattern = new RegExp(`^[\\s\\S]{0,${limit}}`, 'u'));
  return pattern;
}

// Text no longer than `limit` units is already short enough, and is answered
// as it is without a new string.
export const cutChars = (text, limit) => (text.length <= limit ? text : text.match(cutPattern(limit))[0]);

export const CONTROL_CHARS = /\p{Cc}/gu;

// {name} in text replaced by values[name].
export const fillIn = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => values[name]);
export const reasonOf = e => (e instanceof Error ? e.message : String(e));
