// How much of something a peer may do: `perSecond` on average, with bursts
// of up to `burst` at once (a token bucket). One allowance per peer and
// kind of thing; taking from it costs no memory.

export function makeAllowance(perSecond, burst) {
  return { perSecond, burst, tokens: burst, at: performance.now() };
}

// Takes one if there is one: answers whether it was allowed.
export function takeAllowance(allowance, now = performance.now()) {
  allowance.tokens = Math.min(allowance.burst, allowance.tokens + (now - allowance.at) * allowance.perSecond / 1000);
  allowance.at = now;
  if (allowance.tokens < 1) return false;
  allowance.tokens--;
  return true;
}
