// Tests of the guards middleware.
