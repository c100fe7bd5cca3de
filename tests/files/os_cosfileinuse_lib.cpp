// A small library that the files-in-use peer loads.
extern "C" __attribute__((visibility("default"))) int FileInUseProbe() { return 42; }
