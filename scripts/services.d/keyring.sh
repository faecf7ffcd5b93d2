# Sourced by scripts/test-session.sh inside the private D-Bus session: an
# unlocked gnome-keyring with only its secret service, for the secret-store
# test. HOME is temporary, so the keyring is a fresh, empty one.
printf 'hushwright-test\n' | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
echo "$!" >> "$pids"
keyring_ready=
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    keyring_ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$keyring_ready" ]; then
  echo "keyring: the secret service did not appear on the session bus" >&2
  return 1
fi
# Tells the secret-store test that it runs where a keyring must be present.
export HUSHWRIGHT_TEST_KEYRING=1
unset keyring_ready
