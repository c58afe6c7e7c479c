// stand-in until the agents tab lands
/** The notices of the last run about the person's coding agents. */
export function AgentNotices() {
  return null;
}

/** How many of those notices need the person. */
export function agentNoticeCount() {
  return 0;
}

/** The coding agents on this PC. */
export function DevAgents() {
  return null;
}
