// Tests of the constraints records.
