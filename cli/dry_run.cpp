/*
 * Carries out dry runs one device at a time and tells each as lines for people, a JSON result
 * event and a summary. RunDryRuns announces the device, calls RunDryRun and hands what comes back
 * to ReportDryRun. A run that stopped early has its stage, result and cause in `ended`; for one
 * that came through, PlanFields puts the plan into the event and SayPlan prints it. The time
 * estimate is optional, and its figures are read only where it is present.
 */
#include "cli/dry_run.h"

#include <algorithm>
#include <cstdio>

#include "cli/translate.h"
#include "device/dry_run.h"
#include "flash/sector_maps.h"
#include "link/frames.h"
#include "link/usb_link.h"

namespace ff::cli {
namespace {

using nlohmann::json;


// "4-9, 12", or "none".
std::string SectorRanges(const std::vector<int>& sectors) {
    return sectors.empty() ? std::string(Tr("none")) : SectorRangesText(sectors);
}

// What the estimate counted, in words.
std::string EstimateAssumptions(const ExchangeTiming& timing) {
    // `timing.line` is read unchecked, so this is to be called only for a run that has an
    // estimate, as SayPlan does after its early return.
    std::string text = Fill(Tr("each request in pieces of %1 bytes %2 ms apart"),
                            {std::to_string(UsbLink::kMaxChunk), std::to_string(UsbLink::kChunkPauseMs)});
    // A baud rate of 0 stands for a line whose time is not counted; EstimateFields leaves its
    // three line fields out in the same case.
    if (timing.line->baud == 0) {
        text += Tr(", no time on the way to the device");
    } else {
        text += Fill(Tr(", the line at %1 baud with %2 bits a byte, each answer held %3 ms by the bridge"),
                     {std::to_string(timing.line->baud), std::to_string(timing.line->bits_per_byte),
                      std::to_string(timing.line->answer_hold_ms)});
    }
    if (timing.device) {
        text += Fill(Tr(", the device answering %1 ms after a request, %2 ms more for an erase and %3 ms more "
                        "for a block, as its driver says"),
                     {std::to_string(timing.device->reply_ms), std::to_string(timing.device->erase_ms),
                      std::to_string(timing.device->write_block_ms)});
    } else {
        text += Tr("; the device's own time for an erase and a block is not known and not counted");
    }
    return text + Tr("; not counted: the USB bus's transfers, the program's own work, retries");
}

// `device_times_counted` tells a program whether `seconds` includes the device's own times. Like
// EstimateAssumptions, this reads the line's timing unchecked and needs a run with an estimate.
json EstimateFields(const DryRun& run) {
    // The divisor is floating point, so the fraction is kept: 2500 ms gives 2.5.
    json fields = {{"seconds", run.estimate->ms / 1000.0},
                   {"device_times_counted", run.estimate->device_times_counted},
                   {"piece_bytes", UsbLink::kMaxChunk},
                   {"piece_pause_ms", UsbLink::kChunkPauseMs}};
    if (run.timing.line->baud != 0) {
        fields["line_baud"] = run.timing.line->baud;
        fields["bits_per_byte"] = run.timing.line->bits_per_byte;
        fields["answer_hold_ms"] = run.timing.line->answer_hold_ms;
    }
    // Unknown device times are left out, because a 0 would read as a device that answers at once.
    if (run.timing.device) {
        fields["reply_ms"] = run.timing.device->reply_ms;
        fields["erase_ms"] = run.timing.device->erase_ms;
        fields["write_block_ms"] = run.timing.device->write_block_ms;
    }
    return fields;
}

json PlanFields(const DryRun& run) {
    const WritePlan& plan = run.plan;
    // The command set is a single character and is made a string first, since the JSON library
    // would store a bare char as its number, 'A' as 65.
    json fields = {{"sector_map", plan.sector_map},
                   {"command_set", std::string(1, plan.command_set)},
                   {"erase_command", plan.erase_command},
                   {"write_command", plan.write_command},
                   {"read_only_sectors", plan.read_only_sectors},
                   {"sectors", plan.sectors},
                   {"skipped_sectors", plan.skipped_sectors},
                   {"blocks", plan.blocks},
                   {"bytes", plan.bytes},
                   {"all_ff_blocks", plan.all_ff_blocks}};
    if (run.estimate) fields["estimate"] = EstimateFields(run);
    return fields;
}

// The plan for people, a line each.
void SayPlan(Console& console, const DeviceTag& tag, const DryRun& run) {
    const WritePlan& plan = run.plan;
    // Begins each line of the plan, so that the plans of several devices can be told apart in one
    // output.
    const std::string label = "[" + tag.Label() + "] ";
    console.Say(label + Tr("dry run: no erase and no write was sent"));
    console.Say(label + Fill(Tr("sector map:      %1, command set %2 (erase %3, write %4)"),
                             {plan.sector_map, std::string(1, plan.command_set), std::to_string(plan.erase_command),
                              std::to_string(plan.write_command)}));
    console.Say(label + Fill(Tr("read-only:       sectors %1, never erased or written"), {SectorRanges(plan.read_only_sectors)}));
    console.Say(label + Fill(Tr("would write:     sectors %1: %2 sectors erased, then %3 blocks of %4 bytes (%5 bytes)"),
                             {SectorRanges(plan.sectors), std::to_string(plan.sectors.size()), std::to_string(plan.blocks),
                              std::to_string(kBlockSize), std::to_string(plan.bytes)}));
    console.Say(label + Fill(Tr("left as they are: sectors %1 (empty, or past the image)"), {SectorRanges(plan.skipped_sectors)}));
    if (plan.all_ff_blocks > 0) {
        console.Say(label + Fill(Tr("blocks of only FF: %1, each reported as it is written"), {std::to_string(plan.all_ff_blocks)}));
    }
    console.Say(label + Tr("protected:       not known: only the device's answer to an erase or a write tells, "
                           "and a dry run sends neither"));
    // The plan ends here without an estimate, since the lines below read its figures and the
    // line's timing.
    if (!run.estimate) {
        console.Say(label + Tr("estimated time:  not known: the driver does not say how long its exchanges take"));
        return;
    }
    // Without the device's own times the sum is a lower bound, so the figure is worded "at least".
    const std::string figure = run.estimate->device_times_counted
                                   ? Seconds(run.estimate->ms)
                                   : Fill(Tr("at least %1"), {Seconds(run.estimate->ms)});
    console.Say(label + Fill(Tr("estimated time:  %1, an estimate: %2"), {figure, EstimateAssumptions(run.timing)}));
}

int ReportDryRun(Environment& env, const ListedDevice& listed, const ImageToWrite& image, const DryRun& run) {
    // `run.ended` decides the outcome. When set, it supplies the stage, result, cause, message and
    // exit code; when empty, the run came through its checks and is told as stage Check, result
    // "dry-run", exit code 0.
    const DeviceTag tag = TagOf(listed);
    const int code = run.ended ? ExitCodeOf(*run.ended) : kExitSuccess;
    const std::string stage = run.ended ? StageName(run.ended->stage) : StageName(SessionStage::Check);
    const std::string result = run.ended ? ResultName(run.ended->result) : "dry-run";
    const std::string message = run.ended ? run.ended->message : Tr("dry run: no erase and no write was sent");
    const Cause cause = run.ended ? run.ended->cause : Cause::None;
    json fields = {{"stage", stage},
                   {"result", result},
                   {"cause", CauseName(cause)},
                   {"message", message},
                   {"last_status", stOk},
                   {"firmware_before", VersionField(run.device.DeviceVersion())},
                   {"loader_version", VersionField(run.device.LoaderVersion())},
                   {"image_version", DisplayText(image.version)},
                   {"protected_sectors", json::array()},
                   {"duration_s", run.duration_ms / 1000.0},
                   {"confirmation", ConfirmationName(Confirmation::NotAsked)},
                   {"exit_code", code}};
    // A run that ended early gets neither a `plan` field nor plan lines; its message tells why it
    // stopped.
    if (!run.ended) {
        fields["plan"] = PlanFields(run);
        SayPlan(env.console, tag, run);
    }
    env.console.Event("result", tag, fields);
    // The summary is given for both outcomes, with "?" for a serial number or port that is empty.
    env.console.Summary(Fill(Tr("summary: serial %1, port %2, firmware before %3, image %4, %5, %6: %7"),
                             {tag.serial.empty() ? "?" : tag.serial, tag.port.empty() ? "?" : tag.port,
                              VersionOrUnknown(run.device.DeviceVersion()), DisplayText(image.version),
                              Seconds(run.duration_ms), stage, result}) +
                            ", " + message,
                        code == kExitSuccess);
    return code;
}

}  // namespace

int RunDryRuns(Environment& env, const std::vector<ListedDevice>& devices, const ImageToWrite& image,
               const FlashOptions& options) {
    // Only the version check setting is taken from the options. Waiting, looping and an explicit
    // --confirm are refused by main together with --dry-run, so they need no handling here.
    SessionOptions session;
    session.dont_check_version = options.dont_check_version;
    int worst = kExitSuccess;
    for (const ListedDevice& device : devices) {
        // Asked before each device, so a stop between two devices begins no further run, and
        // kExitInterrupted replaces whatever code the earlier devices gave.
        if (env.clock.Cancelled()) return kExitInterrupted;
        // Sent ahead of the run, so a reader of the events knows the device before its lines and
        // result arrive.
        env.console.Event("device", TagOf(device), {{"index", device.index}, {"description", device.description}});
        ConsoleLines lines(env.console);
        const DryRun run = RunDryRun(env.driver, env.clock, EventsAbout(lines, KeyOf(device)), device, image, session);
        worst = std::max(worst, ReportDryRun(env, device, image, run));
    }
    return worst;
}

}  // namespace ff::cli
