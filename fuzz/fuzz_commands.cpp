// Arbitrary text messages through the command dispatch and the reply texts.

#include "web/origins.h"
#include "web/protocol.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString message =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const WebCommand command = findCommand(message);
    // The first keyword in the fixed order decides, whatever the case of its letters.
    const bool socket = message.contains(QLatin1String("tavoclosesocket"), Qt::CaseInsensitive);
    const bool sign = message.contains(QLatin1String("tavoclosesign"), Qt::CaseInsensitive);
    const bool start = message.contains(QLatin1String("tavostartsign"), Qt::CaseInsensitive);
    const WebCommand expected = socket  ? WebCommand::CloseSocket
                                : sign  ? WebCommand::CloseSign
                                : start ? WebCommand::StartSign
                                        : WebCommand::None;
    if (command != expected)
        std::abort();
    if (size > 0) {
        const QString reply = eventReply(PadEvent(static_cast<int8_t>(data[0])));
        if (!reply.isEmpty() && !reply.startsWith(QLatin1String("{\"typeName\":\"Tavo")))
            std::abort();
    }
    // A list as an administrator might write it: an entry lets its page in only when it is an
    // origin the policy keeps, whatever else the list holds.
    const QStringList entries = parseOriginList(message);
    const OriginPolicy policy = originPolicyFromEntries(entries);
    for (const QString &entry : entries) {
        const bool kept =
            policy.kind == OriginPolicy::Every || policy.origins.contains(normaliseOrigin(entry));
        if (isOriginAllowed(policy, entry) != kept)
            std::abort();
    }
    return 0;
}
