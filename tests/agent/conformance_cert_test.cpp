// Conformance of the cert endpoints against the stand-in agent.
