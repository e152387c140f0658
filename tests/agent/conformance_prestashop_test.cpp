// Conformance of the prestashop endpoints against the stand-in agent.
