// Conformance of the joomla endpoints against the stand-in agent.
