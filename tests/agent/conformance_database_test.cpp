// Conformance of the database endpoints against the stand-in agent.
