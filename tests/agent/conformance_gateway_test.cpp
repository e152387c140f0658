// Conformance of the gateway endpoints against the stand-in agent.
