@echo off
setlocal
set "INSTALLER={}"
set "TARGET_EXE={}"
set "LOG=%TEMP%\ternivaldo-auto-update.log"
echo [%DATE% %TIME%] Start Ternivaldo Windows silent self-update >> "%LOG%"
timeout /t 2 /nobreak >nul
taskkill /IM ternivaldo-desktop.exe /F >nul 2>&1
taskkill /IM Ternivaldo.exe /F >nul 2>&1
taskkill /IM ternivaldo-core.exe /F >nul 2>&1
timeout /t 1 /nobreak >nul
"%INSTALLER%" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP-
echo [%DATE% %TIME%] Installer exit code: %ERRORLEVEL% >> "%LOG%"
timeout /t 1 /nobreak >nul
if not "%TARGET_EXE%"=="" if exist "%TARGET_EXE%" (
start "" "%TARGET_EXE%"
) else if exist "%LOCALAPPDATA%\Programs\Ternivaldo\Ternivaldo.exe" (
start "" "%LOCALAPPDATA%\Programs\Ternivaldo\Ternivaldo.exe"
) else if exist "%ProgramFiles%\Ternivaldo\Ternivaldo.exe" (
start "" "%ProgramFiles%\Ternivaldo\Ternivaldo.exe"
)
echo [%DATE% %TIME%] Relaunched Ternivaldo >> "%LOG%"
del /f /q "%~f0" >nul 2>&1
