#!/bin/sh
trap '' HUP TERM INT
set -u
DMG={}
TARGET_APP={}
TARGET_DIR={}
MNT="/tmp/ternivaldo-upd-mnt-$$"
NEW_APP="$TARGET_DIR/.Ternivaldo.app.new.$$"
BACKUP_APP="$TARGET_DIR/.Ternivaldo.app.old.$$"
LOG="/tmp/ternivaldo-auto-update.log"

log() { printf '[%s] %s\n' "$(date '+%H:%M:%S')" "$1" >> "$LOG"; }
sq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
fallback_open() {
  log "Fallback: opening DMG manually"
  hdiutil detach "$MNT" -force >/dev/null 2>&1 || true
  rmdir "$MNT" >/dev/null 2>&1 || true
  open "$DMG" >/dev/null 2>&1 || true
  rm -f "$0"
  exit 1
}

log "=== Start Ternivaldo 1-click macOS self-update (detached PID=$$) ==="
log "DMG=$DMG TARGET_APP=$TARGET_APP"
sleep 0.5

mkdir -p "$MNT"
if ! hdiutil attach "$DMG" -nobrowse -readonly -noverify -mountpoint "$MNT" >> "$LOG" 2>&1; then
  log "hdiutil attach failed"
  fallback_open
fi

SRC_APP="$MNT/Ternivaldo.app"
if [ ! -d "$SRC_APP" ]; then
  SRC_APP=$(find "$MNT" -maxdepth 2 -name "*.app" -type d | head -n 1)
fi
if [ -z "$SRC_APP" ] || [ ! -d "$SRC_APP" ]; then
  log "No .app found inside DMG"
  fallback_open
fi

if [ -w "$TARGET_DIR" ]; then
  log "Staging new app with ditto BEFORE quitting old app..."
  rm -rf "$NEW_APP" "$BACKUP_APP"
  if ! ditto "$SRC_APP" "$NEW_APP" >> "$LOG" 2>&1; then
    log "ditto failed"
    rm -rf "$NEW_APP"
    fallback_open
  fi
  xattr -cr "$NEW_APP" >/dev/null 2>&1 || true

  log "Quitting running Ternivaldo.app gracefully..."
  osascript -e 'tell application "Ternivaldo" to quit' >/dev/null 2>&1 || true
  for i in 1 2 3 4 5 6 7 8 9 10; do
    if ! pgrep -f "Ternivaldo.app/Contents/MacOS/" >/dev/null 2>&1; then
      break
    fi
    sleep 0.4
  done
  pkill -f "Ternivaldo.app/Contents/MacOS/" >/dev/null 2>&1 || true
  pkill -f "ternivaldo-core" >/dev/null 2>&1 || true
  sleep 0.5

  log "Swapping $TARGET_APP atomically..."
  if [ -d "$TARGET_APP" ]; then
    mv "$TARGET_APP" "$BACKUP_APP" >> "$LOG" 2>&1 || { rm -rf "$NEW_APP"; fallback_open; }
  fi
  if mv "$NEW_APP" "$TARGET_APP" >> "$LOG" 2>&1; then
    rm -rf "$BACKUP_APP" >/dev/null 2>&1 || true
  else
    log "Atomic swap failed, restoring backup"
    [ -d "$BACKUP_APP" ] && mv "$BACKUP_APP" "$TARGET_APP" >/dev/null 2>&1 || true
    rm -rf "$NEW_APP"
    fallback_open
  fi
else
  log "Target dir not writable; quitting old app and requesting admin authorization..."
  osascript -e 'tell application "Ternivaldo" to quit' >/dev/null 2>&1 || true
  sleep 1
  pkill -f "Ternivaldo.app/Contents/MacOS/" >/dev/null 2>&1 || true
  pkill -f "ternivaldo-core" >/dev/null 2>&1 || true
  ADMIN_CMD="rm -rf $(sq "$NEW_APP") $(sq "$BACKUP_APP") && ditto $(sq "$SRC_APP") $(sq "$NEW_APP") && xattr -cr $(sq "$NEW_APP") && ( [ ! -d $(sq "$TARGET_APP") ] || mv $(sq "$TARGET_APP") $(sq "$BACKUP_APP") ) && mv $(sq "$NEW_APP") $(sq "$TARGET_APP") && rm -rf $(sq "$BACKUP_APP")"
  if ! osascript -e 'on run argv' -e 'do shell script (item 1 of argv) with administrator privileges' -e 'end run' "$ADMIN_CMD" >> "$LOG" 2>&1; then
    log "Admin install cancelled or failed"
    fallback_open
  fi
fi

log "Detaching DMG..."
hdiutil detach "$MNT" -force >> "$LOG" 2>&1 || true
rmdir "$MNT" >/dev/null 2>&1 || true

log "Relaunching updated $TARGET_APP..."
sleep 0.5
open -n "$TARGET_APP" >> "$LOG" 2>&1 || open "$TARGET_APP" >> "$LOG" 2>&1 || true
log "=== Self-update complete! ==="
rm -f "$0"
