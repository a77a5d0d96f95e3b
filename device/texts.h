#pragma once

namespace ff {

// The user texts that more than one front end or layer shows, defined once.
inline constexpr const char* kTextInvalidImage = "Не корректный файл прошивки";
inline constexpr const char* kTextNoSupportedDevice = "Не найдено поддерживаемых устройств";
inline constexpr const char* kTextDeviceNotFound = "Устройство не найдено";
inline constexpr const char* kTextDeviceGone = "Устройство отключено";
inline constexpr const char* kTextNewDevice = "Подключено новое устройство";
inline constexpr const char* kTextReplugDevice = "Отключите прибор и подключите заново.";
inline constexpr const char* kTextDeviceBusy = "Прибор занят другой программой";

}  // namespace ff
