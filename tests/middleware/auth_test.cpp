// Tests of the auth middleware.
