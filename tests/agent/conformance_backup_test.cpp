// Conformance of the backup endpoints against the stand-in agent.
