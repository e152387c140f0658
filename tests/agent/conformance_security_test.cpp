// Conformance of the security endpoints against the stand-in agent.
