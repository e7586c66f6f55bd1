# Pixel conversion: formula, every kernel against it, layouts and bounds;
# uncompressed frames into pooled pictures, whole and in bands.
korvane_suite(pixels conversion_test TIMEOUT 300 LABELS unit)
korvane_suite(pixels tst_raw_frames TIMEOUT 180 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
