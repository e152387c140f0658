// Conformance of the ftp endpoints against the stand-in agent.
