# Sourced: `timed NAME COMMAND...` runs COMMAND and, when QUINTAVO_STAGE_FILE
# names a file, appends NAME, its wall time in seconds and its outcome there
# (scripts/test prints them as one table at the end). The command's status is
# returned unchanged.
timed() {
  local name="$1" start status=0
  shift
  start="$(date +%s)"
  "$@" || status=$?
  if [ -n "${QUINTAVO_STAGE_FILE:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" "$([ "$status" -eq 0 ] && echo ok || echo "failed ($status)")" \
      >>"$QUINTAVO_STAGE_FILE"
  fi
  return "$status"
}
