"""Independent models the tests compare the client against: camera, raster, float32 maths,
locomotion, certificate fields and the crypto arithmetic cases."""
