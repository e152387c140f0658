// Conformance of the file endpoints against the stand-in agent.
