// Conformance of the dns endpoints against the stand-in agent.
