// Conformance of the app endpoints against the stand-in agent.
