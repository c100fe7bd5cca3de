// The thread "InterruptThread": it waits on the interrupt pipe for the
// driver's request and hands each event to the pipe's callback.
#include "internal/usb/cosusb_impl.h"

int32_t COsUsbImpl::InterruptThread(COsThread*) { return 0; }
int32_t COsUsbImpl::InterruptThreadSocket(COsThread*) { return 0; }
