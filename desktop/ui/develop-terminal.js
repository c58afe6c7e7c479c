// stand-in until the agents tab lands
/** The agent session launcher. */
export function Terminal() {
  return null;
}
