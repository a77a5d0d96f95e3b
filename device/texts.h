#pragma once

#include "link/text_catalog.h"

namespace ff {

// The user texts that more than one front end or layer shows, defined once. A front end shows
// them through Translate (link/text_catalog.h).
inline constexpr const char* kTextInvalidImage = FF_TEXT("Не корректный файл прошивки");
inline constexpr const char* kTextNoSupportedDevice = FF_TEXT("Не найдено поддерживаемых устройств");
inline constexpr const char* kTextDeviceNotFound = FF_TEXT("Устройство не найдено");
inline constexpr const char* kTextDeviceGone = FF_TEXT("Устройство отключено");
inline constexpr const char* kTextNewDevice = FF_TEXT("Подключено новое устройство");
inline constexpr const char* kTextReplugDevice = FF_TEXT("Отключите прибор и подключите заново.");
inline constexpr const char* kTextDeviceBusy = FF_TEXT("Прибор занят другой программой");

}  // namespace ff
