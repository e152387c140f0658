// Conformance of the mail endpoints against the stand-in agent.
