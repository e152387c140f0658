// Conformance of the wordpress endpoints against the stand-in agent.
