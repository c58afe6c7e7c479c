// The program's bridge as the pages use it: commands answer promises, events call handlers.
const bridge = () => window.__TAVREL__;

export function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

export function listen(event, handler) {
  return bridge().listen(event, handler);
}
