#include "device/identification.h"

#include <array>

#include "device/session_events.h"
#include "device/texts.h"
#include "link/frames.h"
#include "link/text.h"
#include "link/text_catalog.h"

namespace ff {
namespace {

using Buffer = std::array<std::uint8_t, kInfoReplyCapacity>;

// Gives -2 when the request could not be sent, which lets QueryDeviceInfo retry without taking the
// device for silent; otherwise passes on what ReceiveReply returned.
int Ask(UsbLink& link, Command code, Buffer& reply, int timeout_ms) {
    const auto request = InformationRequest(code);
    if (!link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) return -2;
    return link.ReceiveReply(reply.data(), static_cast<std::uint32_t>(reply.size()), timeout_ms);
}

// The loader version and part identification follow an accepted firmware version; each step
// that fails ends the chain, keeping what was read before it.
void ReadVersionChain(UsbLink& link, Buffer& reply, int firmware_received,
                      TFirmwareVersion& device, TFirmwareVersion& loader) {
    if (!IsInformationReplyAccepted(reply, firmware_received)) return;
    device.Parse(ReplyVersionText(reply, firmware_received));

    int n = Ask(link, cmdLoaderVersion, reply, kLoaderVersionTimeoutMs);
    // The length test comes first because a failed send leaves the previous reply in the buffer.
    // The cast keeps the comparison signed, so -2 counts as too short.
    if (n < static_cast<int>(kHeaderSize) || !IsInformationReplyAccepted(reply, n)) return;
    loader.Parse(ReplyVersionText(reply, n));

    n = Ask(link, cmdPartId, reply, kPartIdTimeoutMs);
    if (n < static_cast<int>(kHeaderSize)) return;
    // A rejected reply of at least header length sets the part identification to 0; a shorter one
    // has returned above and leaves the field untouched. The loader version stays either way.
    loader.PartId = IsInformationReplyAccepted(reply, n) ? ReplyPartId(reply, n) : 0;
}

enum class LoaderStartStep { TryAgain, Started, StartError, Unrecognised };

LoaderStartStep StartLoader(UsbLink& link, Clock& clock, const EventsAbout& tell, Buffer& reply) {
    tell.Log(Translate("Прибор не ответил на запрос версии прошивки."));
    tell.Log(Translate("Отправляем команду запуска загрузчика."));
    const auto* text = reinterpret_cast<const std::uint8_t*>(kLoaderStartText.data());
    if (!link.SendPacket(text, static_cast<std::uint32_t>(kLoaderStartText.size()))) {
        clock.SleepMs(kIdentifyPauseMs);
        return LoaderStartStep::TryAgain;
    }
    const int n = link.ReceiveReply(reply.data(), static_cast<std::uint32_t>(reply.size()),
                                    kLoaderStartTimeoutMs);
    switch (ClassifyLoaderStartReply(reply, n)) {
        case LoaderStartOutcome::NoAnswer:
            tell.Log(Translate("Прибор не отвечает."));
            clock.SleepMs(kIdentifyPauseMs);
            return LoaderStartStep::TryAgain;
        case LoaderStartOutcome::Started:
            tell.Log(Translate("Загрузчик запущен. Перегрузите прибор."));
            tell.Report(Translate(kTextReplugDevice), false);
            return LoaderStartStep::Started;
        case LoaderStartOutcome::StartError:
            tell.Error(Translate("Ошибка запуска загрузчика"));
            break;
        case LoaderStartOutcome::Unrecognised:
            break;
    }
    tell.Log(Translate("Неизвестный ответ прибора: ") + Cp1251ToUtf8(ReplyText(reply, n)));
    return ClassifyLoaderStartReply(reply, n) == LoaderStartOutcome::StartError ? LoaderStartStep::StartError
                                                                                : LoaderStartStep::Unrecognised;
}

}  // namespace

Identification QueryDeviceInfo(UsbLink& link, Clock& clock, const EventsAbout& tell,
                               TFirmwareVersion& device, TFirmwareVersion& loader) {
    device.Clear();
    loader.Clear();
    if (!link.OpenDevice()) return Identification::OpenFailed;
    Buffer reply{};
    Identification result = Identification::NoAnswer;
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        if (clock.Cancelled()) {
            result = Identification::Cancelled;
            break;
        }
        const int n = Ask(link, cmdFirmwareVersion, reply, kFirmwareVersionTimeoutMs);
        if (n == -2) {
            clock.SleepMs(kIdentifyPauseMs);
            continue;
        }
        // The link gathers an answer however the bridge cuts it, so one still shorter than a
        // frame header when the wait ends is no answer of a running firmware: the loader start
        // text follows, and a device whose firmware answers garbage stays reachable by its
        // loader.
        if (n >= static_cast<int>(kHeaderSize)) {
            ReadVersionChain(link, reply, n, device, loader);
            result = Identification::Answered;
            break;
        }
        if (clock.Cancelled()) continue;  // the wait ended early; no loader start for it
        const LoaderStartStep step = StartLoader(link, clock, tell, reply);
        if (step == LoaderStartStep::TryAgain) continue;
        result = step == LoaderStartStep::Started      ? Identification::LoaderStarted
                 : step == LoaderStartStep::StartError ? Identification::LoaderStartError
                                                       : Identification::UnknownAnswer;
        break;
    }
    link.CloseDevice();
    return result;
}

}  // namespace ff
