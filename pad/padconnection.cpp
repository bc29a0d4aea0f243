#include "pad/padconnection.h"

#include "pad/padreports.h"

#include <QDebug>

hid_device *handle = nullptr;
std::atomic<bool> bClear{false};
std::atomic<bool> bSave{false};
std::atomic<bool> bClose{false};
std::atomic<int> Register{0};
std::atomic<bool> Unsign_flage{false};
std::atomic<bool> bPadGone{false};

const unsigned short kPadVendorId = PADX42_VENDOR_ID;
const unsigned short kPadProductId = PADX42_PRODUCT_ID;

namespace {
// Main thread only, like open and close.
bool readerAttached = false;
pthread_t readerThread;

constexpr int kPadInterface = 1;
} // namespace

int TavoOpenDevice()
{
    bClear.store(false);
    Register.store(0);
    bSave.store(false);
    bClose.store(false);
    bPadGone.store(false);

    if (hid_init() != 0) {
        qDebug() << "Init failed";
        return -1;
    }

    hid_device *opened = nullptr;
    hid_device_info *devices = hid_enumerate(kPadVendorId, kPadProductId);
    for (hid_device_info *entry = devices; entry; entry = entry->next) {
        if (entry->vendor_id == kPadVendorId && entry->product_id == kPadProductId &&
            entry->interface_number == kPadInterface) {
            opened = hid_open_path(entry->path);
            break;
        }
    }
    hid_free_enumeration(devices);

    handle = opened;
    if (!handle) {
        qDebug() << "Open  failed";
        return -1;
    }
    hid_set_nonblocking(handle, 1);
    return 0;
}

int TavoSetCmdToDevice(int cmd)
{
    const unsigned char *report = commandReport(cmd);
    if (!report)
        return 0;
    if (!handle || hid_send_feature_report(handle, report, kCommandReportLength) < 0)
        return -1;
    switch (cmd) {
    case 2:
        bClear.store(true);
        break;
    case 3:
        bSave.store(true);
        break;
    case 4:
        bClose.store(true);
        Unsign_flage.store(true);
        break;
    default:
        break;
    }
    return 0;
}

void TavoAttachReader(pthread_t reader)
{
    readerThread = reader;
    readerAttached = true;
}

int TavoCloseDevice()
{
    Register.store(1);
    if (readerAttached) {
        pthread_join(readerThread, nullptr);
        readerAttached = false;
    }
    if (handle) {
        hid_close(handle);
        handle = nullptr;
    }
    hid_exit();
    return 0;
}
