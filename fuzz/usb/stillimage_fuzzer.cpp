// Feeds outside bytes to the still-image layer's readers: a device's
// descriptors (as sysfs gives them) and device file names. Whatever reads
// must stay inside its limits: at most the pipes a configuration holds,
// endpoints of the four transfer types.
#include <cstddef>
#include <cstdint>
#include <string>

// The readers are the Linux layer's own.
#include "osp_stillimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  osp::StiDeviceInfo device;
  if (a_sizeData > 0) device.u8Configuration = a_pu8Data[0] & 3;
  if (osp::StiParseDescriptors(a_pu8Data, a_sizeData, &device)) {
    if (device.vecpipeinfo.size() > osp::kStiMaxPipes) __builtin_trap();
    for (const osp::StiPipeInfo& pipeinfo : device.vecpipeinfo) {
      if (pipeinfo.u32PipeType > osp::kStiPipeInterrupt || pipeinfo.u16MaximumPacketSize > 0x7ff) __builtin_trap();
    }
    if (device.vecu8Descriptors.size() != a_sizeData) __builtin_trap();
  }

  const std::string strName(reinterpret_cast<const char*>(a_pu8Data), a_sizeData);
  uint32_t u32Number = 0;
  int32_t i32Pipe = 0;
  if (osp::StiParseFileName(strName.c_str(), &u32Number, &i32Pipe)) {
    if (i32Pipe < -1 || u32Number > 999999999u) __builtin_trap();
    // A name that reads is one the layer could have written.
    const std::string strBuilt =
        "\\\\.\\Usbscan" + std::to_string(u32Number) + (i32Pipe >= 0 ? "\\" + std::to_string(i32Pipe) : std::string());
    uint32_t u32Again = 0;
    int32_t i32Again = 0;
    if (!osp::StiParseFileName(strBuilt.c_str(), &u32Again, &i32Again) || u32Again != u32Number ||
        i32Again != i32Pipe) {
      __builtin_trap();
    }
  }
  return 0;
}
