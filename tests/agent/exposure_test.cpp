// Tests of the start-up reconcile tasks of the agents' exposure.
