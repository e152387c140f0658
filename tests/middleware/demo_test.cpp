// Tests of the demo middleware.
