// A device library: its only content that matters is the DEVICECONFIG
// resource that the build attaches to it.
extern "C" __attribute__((visibility("default"))) int DeviceLibraryVersion() { return 1; }
