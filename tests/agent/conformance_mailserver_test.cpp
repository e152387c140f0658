// Conformance of the mailserver endpoints against the stand-in agent.
