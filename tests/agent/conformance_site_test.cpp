// Conformance of the site endpoints against the stand-in agent.
