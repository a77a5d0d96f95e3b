<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>ff</name>
    <message>
        <source>Не удалось сохранить журнал в файл %1: %2</source>
        <translation>Could not save the log to the file %1: %2</translation>
    </message>
    <message>
        <source>Серийный номер </source>
        <translation>Serial number </translation>
    </message>
    <message>
        <source>Версия прошивки </source>
        <translation>Firmware version </translation>
    </message>
    <message>
        <source>Версия загрузчика </source>
        <translation>Loader version </translation>
    </message>
    <message>
        <source>Прибор не ответил на запрос версии прошивки.</source>
        <translation>The device did not answer the firmware version request.</translation>
    </message>
    <message>
        <source>Отправляем команду запуска загрузчика.</source>
        <translation>Sending the loader start command.</translation>
    </message>
    <message>
        <source>Прибор не отвечает.</source>
        <translation>The device does not answer.</translation>
    </message>
    <message>
        <source>Загрузчик запущен. Перегрузите прибор.</source>
        <translation>The loader has started. Restart the device.</translation>
    </message>
    <message>
        <source>Ошибка запуска загрузчика</source>
        <translation>The loader could not be started</translation>
    </message>
    <message>
        <source>Неизвестный ответ прибора: </source>
        <translation>Unknown answer from the device: </translation>
    </message>
    <message>
        <source>Не корректный файл прошивки</source>
        <translation>Invalid firmware file</translation>
    </message>
    <message>
        <source>Не найдено поддерживаемых устройств</source>
        <translation>No supported devices found</translation>
    </message>
    <message>
        <source>Устройство не найдено</source>
        <translation>Device not found</translation>
    </message>
    <message>
        <source>Устройство отключено</source>
        <translation>Device disconnected</translation>
    </message>
    <message>
        <source>Подключено новое устройство</source>
        <translation>New device connected</translation>
    </message>
    <message>
        <source>Отключите прибор и подключите заново.</source>
        <translation>Unplug the device and plug it in again.</translation>
    </message>
    <message>
        <source>Прошивка не помещается в память прибора</source>
        <translation>The firmware does not fit into the device&apos;s memory</translation>
    </message>
    <message>
        <source>Прошивка завершена успешно</source>
        <translation>Firmware written successfully</translation>
    </message>
    <message>
        <source>Прибор заблокирован</source>
        <translation>The device is locked</translation>
    </message>
    <message>
        <source>Ошибка при прошивке</source>
        <translation>Error while writing the firmware</translation>
    </message>
    <message>
        <source>Ошибка %d при прошивке</source>
        <translation>Error %d while writing the firmware</translation>
    </message>
    <message>
        <source>Прибор не совместим с данной версией прошивки</source>
        <translation>The device is not compatible with this firmware version</translation>
    </message>
    <message>
        <source>Прошивка и прибор не совместимы</source>
        <translation>The firmware and the device are not compatible</translation>
    </message>
    <message>
        <source>Прибор занят другой программой</source>
        <translation>The device is held by another program</translation>
    </message>
    <message>
        <source>Неизвестный ответ прибора</source>
        <translation>Unknown answer from the device</translation>
    </message>
    <message>
        <source>Прервано</source>
        <translation>Interrupted</translation>
    </message>
    <message>
        <source>Серийный номер не прочитан</source>
        <translation>Serial number not read</translation>
    </message>
    <message>
        <source>Версия прошивки не прочитана</source>
        <translation>Firmware version not read</translation>
    </message>
    <message>
        <source>Запись прервана: прибор может содержать неполную прошивку.</source>
        <translation>Write interrupted: the device may hold incomplete firmware.</translation>
    </message>
    <message>
        <source>Прибор работает с версией %1 вместо %2</source>
        <translation>The device runs version %1 instead of %2</translation>
    </message>
    <message>
        <source>Block contain only FF</source>
        <translation>The block holds only FF bytes</translation>
    </message>
    <message>
        <source>запись об этой прошивке не сохранена: %1</source>
        <translation>the record of this write could not be stored: %1</translation>
    </message>
</context>
<context>
    <name>ff::TMainForm</name>
    <message>
        <source>Записи о прошивках не сохраняются. Причина указана в журнале.</source>
        <translation>Writes are not being recorded. The reason is in the log.</translation>
    </message>
    <message>
        <source>Текстовые файлы (*.txt)</source>
        <translation>Text files (*.txt)</translation>
    </message>
    <message>
        <source>Серийный номер:</source>
        <translation>Serial number:</translation>
    </message>
    <message>
        <source>Версия прошивки:</source>
        <translation>Firmware version:</translation>
    </message>
    <message>
        <source>Версия загрузчика:</source>
        <translation>Loader version:</translation>
    </message>
    <message>
        <source>Дата прошивки:</source>
        <translation>Firmware date:</translation>
    </message>
    <message>
        <source>Открыть файл прошивки</source>
        <translation>Open a firmware file</translation>
    </message>
    <message>
        <source>Прошить</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>Скрыть журнал</source>
        <translation>Hide log</translation>
    </message>
    <message>
        <source>Очистить</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>Сохранить в файл</source>
        <translation>Save to file</translation>
    </message>
    <message>
        <source>Окно закрывается: запись прервана.</source>
        <translation>The window is closing: the write is interrupted.</translation>
    </message>
    <message>
        <source>Показать журнал</source>
        <translation>Show log</translation>
    </message>
</context>
<context>
    <name>ff::TWriteFirmware</name>
    <message>
        <source>деление на ноль: нет блоков для записи</source>
        <translation>division by zero: no blocks to write</translation>
    </message>
    <message>
        <source>Начало прошивки.</source>
        <translation>Writing started.</translation>
    </message>
    <message>
        <source>Нет данных для записи.</source>
        <translation>No data to write.</translation>
    </message>
    <message>
        <source>Прошивка длиннее 512 КБ: последние %d байт не записываются.</source>
        <translation>The firmware is longer than 512 KB: its last %d bytes are not written.</translation>
    </message>
    <message>
        <source>Cектор %d только для чтения. Пропускаем.</source>
        <translation>Sector %d is read-only. Skipping.</translation>
    </message>
    <message>
        <source>Перепрошивка сектора %d:</source>
        <translation>Rewriting sector %d:</translation>
    </message>
    <message>
        <source>Сектор %d пустой. Пропускаем.</source>
        <translation>Sector %d is empty. Skipping.</translation>
    </message>
    <message>
        <source>Исключение при прошивке: </source>
        <translation>Exception while writing: </translation>
    </message>
    <message>
        <source>Прошивка завершена.</source>
        <translation>Writing finished.</translation>
    </message>
    <message>
        <source>Стираем сектор %d...</source>
        <translation>Erasing sector %d...</translation>
    </message>
    <message>
        <source>Сектор защищен от стирания</source>
        <translation>The sector is erase-protected</translation>
    </message>
    <message>
        <source>Стирание сектора %d: </source>
        <translation>Erasing sector %d: </translation>
    </message>
    <message>
        <source>Ошибка!</source>
        <translation>Error!</translation>
    </message>
    <message>
        <source>Запись сектора %d:</source>
        <translation>Writing sector %d:</translation>
    </message>
    <message>
        <source>  Часть %d из </source>
        <translation>  Part %d of </translation>
    </message>
    <message>
        <source>Сектор защищен от записи</source>
        <translation>The sector is write-protected</translation>
    </message>
    <message>
        <source>Сектор %d записан</source>
        <translation>Sector %d written</translation>
    </message>
    <message>
        <source>Ошибка при записи сектора %d (%d, %d, %d, %d, %u)</source>
        <translation>Error while writing sector %d (%d, %d, %d, %d, %u)</translation>
    </message>
</context>
<context>
    <name>std</name>
    <message>
        <source>это не обычный файл</source>
        <translation>it is not a regular file</translation>
    </message>
    <message>
        <source>папка не найдена</source>
        <translation>folder not found</translation>
    </message>
    <message>
        <source>нет прав на запись</source>
        <translation>no permission to write</translation>
    </message>
    <message>
        <source>диск доступен только для чтения</source>
        <translation>the disk is read-only</translation>
    </message>
    <message>
        <source>нет места на диске</source>
        <translation>no space left on the disk</translation>
    </message>
    <message>
        <source>это папка, а не файл</source>
        <translation>it is a folder, not a file</translation>
    </message>
    <message>
        <source>слишком длинное имя файла</source>
        <translation>the file name is too long</translation>
    </message>
    <message>
        <source>ошибка записи (код %1)</source>
        <translation>write error (code %1)</translation>
    </message>
    <message>
        <source>Нет прав на открытие устройства. Правило udev установлено (%1): работайте за этим компьютером или добавьте пользователя в группу %2 (sudo usermod -aG %2 ИМЯ) и войдите заново, затем подключите прибор заново.</source>
        <translation>No permission to open the device. The udev rule is installed (%1): work in a local session at this computer or add the user to group %2 (sudo usermod -aG %2 NAME) and log in again, then plug the device in again.</translation>
    </message>
    <message>
        <source>Нет прав на открытие устройства: установите правило udev %1 в /etc/udev/rules.d (sudo udevadm control --reload) или добавьте пользователя в группу %2 (sudo usermod -aG %2 ИМЯ) и войдите заново, затем подключите прибор заново.</source>
        <translation>No permission to open the device: install the udev rule %1 into /etc/udev/rules.d (sudo udevadm control --reload) or add the user to group %2 (sudo usermod -aG %2 NAME) and log in again, then plug the device in again.</translation>
    </message>
</context>
</TS>
