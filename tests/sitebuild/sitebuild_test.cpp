// Tests of the site reconfigure request.
