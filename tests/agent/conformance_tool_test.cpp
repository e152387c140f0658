// Conformance of the tool endpoints against the stand-in agent.
