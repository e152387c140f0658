// Conformance of the system endpoints against the stand-in agent.
