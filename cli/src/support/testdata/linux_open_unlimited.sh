set -e
dir='/var/lib/tavrel/support'
for p in /var /var/lib /var/lib/tavrel /var/lib/tavrel/support; do
  if [ -L "$p" ]; then echo "$p is a link: remote support is not opened" >&2; exit 1; fi
  if [ -e "$p" ] && [ "$(stat -c %u "$p")" != 0 ]; then echo "$p is not owned by root: remote support is not opened" >&2; exit 1; fi
done
mkdir -p "$dir" && chmod 755 "$dir"
if [ "$(stat -c %u "$dir")" != 0 ]; then echo "$dir is not owned by root: remote support is not opened" >&2; exit 1; fi
if [ -d "$dir" ]; then command exec 9>>"$dir/lock"; flock 9 || true; fi
if [ -f "$dir/state" ]; then
  held=$(sed -n 's/^person="\(.*\)"$/\1/p' "$dir/state" | head -n 1)
  if [ -n "$held" ] && [ "$held" != 'alice' ]; then echo "the account $held holds this PC's support access: remote support is not opened" >&2; exit 1; fi
fi
undo() {
set +e
keys='/home/alice/.ssh/authorized_keys'
owner=$(stat -c '%u:%g' -- "$(dirname -- "$keys")" 2>/dev/null || true)
refused=''
p=$keys
while [ -n "$owner" ]; do
  if [ -L "$p" ]; then refused="$p is a link"; break; fi
  if [ "$p" != "$keys" ]; then u=$(stat -c %u -- "$p" 2>/dev/null || echo none); if [ "$u" != 0 ] && [ "$u" != "${owner%%:*}" ]; then refused="$p belongs to another user"; break; fi; fi
  case "$p" in /|.) break ;; esac
  p=$(dirname -- "$p")
done
if [ "$refused" = "$keys is a link" ]; then
  echo "$keys is a link: its support key lines are left as they are"
elif [ -n "$refused" ]; then
  echo "$refused: the support key lines of $keys are left as they are"
elif [ -f "$keys" ]; then
  setpriv --reuid="${owner%%:*}" --regid="${owner#*:}" --clear-groups /bin/sh -c 'keys=$1; tmp=$(mktemp "$keys.XXXXXX") || exit 0; rc=0; grep -v "tavrel-support:" -- "$keys" > "$tmp" || rc=$?; if [ "$rc" -le 1 ] && chmod --reference="$keys" "$tmp"; then mv -f "$tmp" "$keys"; else rm -f "$tmp"; fi' sh "$keys" || true
fi
nft delete table inet tavrel_support 2>/dev/null || true
if [ -f "$dir/state" ]; then
  . "$dir/state"
  all_ips=$(sed -n 's/^ips="\(.*\)"$/\1/p' "$dir/state")
  if command -v firewall-cmd >/dev/null 2>&1; then
    for zone in $(sed -n 's/^zone=//p' "$dir/state" | sort -u); do
      for ip in $all_ips; do firewall-cmd --zone="$zone" --remove-rich-rule="rule family=ipv4 source address=$ip port port=22 protocol=tcp accept" >/dev/null 2>&1 || true; done
    done
  fi
  if command -v ss >/dev/null 2>&1; then
    for ip in $all_ips; do
      for pid in $(ss -Htnp state established '( sport = :22 )' dst "$ip" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do kill "$pid" 2>/dev/null || true; done
      ss -HK state established '( sport = :22 )' dst "$ip" >/dev/null 2>&1 || true
    done
  fi
  journalctl -u "$unit.service" --since "@$opened_at" -o short-unix --no-pager > "$dir/audit-$id.log" 2>/dev/null || true
  chown "$person" "$dir/audit-$id.log" 2>/dev/null || true
  chmod 600 "$dir/audit-$id.log" 2>/dev/null || true
  if [ "$was_active" != active ]; then
    systemctl stop "$unit.service" 2>/dev/null || true
    pkill -x sshd-session 2>/dev/null || true
    pkill -f '^sshd: ' 2>/dev/null || true
  fi
  rm -f "$dir/state"
fi
systemctl stop tavrel-support-close.timer 2>/dev/null || true
systemctl disable tavrel-support-open.service 2>/dev/null || true
rm -f /etc/systemd/system/tavrel-support-open.service "$dir/reapply.sh"
systemctl daemon-reload 2>/dev/null || true
}
trap 'rc=$?; trap - EXIT; if [ "$rc" != 0 ]; then (undo) >/dev/null 2>&1; fi; exit "$rc"' EXIT
trap 'exit 1' HUP INT TERM
if [ ! -f "$dir/state" ]; then
  was_active=$(systemctl is-active ssh.service 2>/dev/null || true)
  printf 'id=%s\nunit=%s\nwas_active=%s\nopened_at=%s\nperson="%s"\nips="%s"\n' s-42_a ssh "$was_active" 1700000000 'alice' '10.229.0.7 10.229.1.0/24' > "$dir/state"
fi
printf 'id=%s\nips="%s"\n' s-42_a '10.229.0.7 10.229.1.0/24' >> "$dir/state"
. "$dir/state"
systemctl start ssh.service
drop=''
[ "$was_active" = active ] || drop='tcp dport 22 drop'
if command -v nft >/dev/null 2>&1; then
  nft delete table inet tavrel_support 2>/dev/null || true
  printf 'table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n  iifname "wt0" ip saddr { 10.229.0.7, 10.229.1.0/24 } tcp dport 22 accept\n  %s\n }\n}\n' "$drop" | nft -f -
fi
if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  zone=$(firewall-cmd --get-zone-of-interface=wt0 2>/dev/null || firewall-cmd --get-default-zone)
  for ip in 10.229.0.7 10.229.1.0/24; do firewall-cmd --zone="$zone" --add-rich-rule="rule family=ipv4 source address=$ip port port=22 protocol=tcp accept" >/dev/null; done
  echo "zone=$zone" >> "$dir/state"
fi
cat > "$dir/close.sh" <<'TAVREL_SUPPORT_CLOSE'
dir='/var/lib/tavrel/support'
if [ -d "$dir" ]; then command exec 9>>"$dir/lock"; flock 9 || true; fi
if [ -f "$dir/state" ]; then
  held=$(sed -n 's/^person="\(.*\)"$/\1/p' "$dir/state" | head -n 1)
  if [ -n "$held" ] && [ "$held" != 'alice' ]; then echo "the account $held holds this PC's support access: remote support is not closed" >&2; exit 1; fi
fi
keys='/home/alice/.ssh/authorized_keys'
owner=$(stat -c '%u:%g' -- "$(dirname -- "$keys")" 2>/dev/null || true)
refused=''
p=$keys
while [ -n "$owner" ]; do
  if [ -L "$p" ]; then refused="$p is a link"; break; fi
  if [ "$p" != "$keys" ]; then u=$(stat -c %u -- "$p" 2>/dev/null || echo none); if [ "$u" != 0 ] && [ "$u" != "${owner%%:*}" ]; then refused="$p belongs to another user"; break; fi; fi
  case "$p" in /|.) break ;; esac
  p=$(dirname -- "$p")
done
if [ "$refused" = "$keys is a link" ]; then
  echo "$keys is a link: its support key lines are left as they are"
elif [ -n "$refused" ]; then
  echo "$refused: the support key lines of $keys are left as they are"
elif [ -f "$keys" ]; then
  setpriv --reuid="${owner%%:*}" --regid="${owner#*:}" --clear-groups /bin/sh -c 'keys=$1; tmp=$(mktemp "$keys.XXXXXX") || exit 0; rc=0; grep -v "tavrel-support:" -- "$keys" > "$tmp" || rc=$?; if [ "$rc" -le 1 ] && chmod --reference="$keys" "$tmp"; then mv -f "$tmp" "$keys"; else rm -f "$tmp"; fi' sh "$keys" || true
fi
nft delete table inet tavrel_support 2>/dev/null || true
if [ -f "$dir/state" ]; then
  . "$dir/state"
  all_ips=$(sed -n 's/^ips="\(.*\)"$/\1/p' "$dir/state")
  if command -v firewall-cmd >/dev/null 2>&1; then
    for zone in $(sed -n 's/^zone=//p' "$dir/state" | sort -u); do
      for ip in $all_ips; do firewall-cmd --zone="$zone" --remove-rich-rule="rule family=ipv4 source address=$ip port port=22 protocol=tcp accept" >/dev/null 2>&1 || true; done
    done
  fi
  if command -v ss >/dev/null 2>&1; then
    for ip in $all_ips; do
      for pid in $(ss -Htnp state established '( sport = :22 )' dst "$ip" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do kill "$pid" 2>/dev/null || true; done
      ss -HK state established '( sport = :22 )' dst "$ip" >/dev/null 2>&1 || true
    done
  fi
  journalctl -u "$unit.service" --since "@$opened_at" -o short-unix --no-pager > "$dir/audit-$id.log" 2>/dev/null || true
  chown "$person" "$dir/audit-$id.log" 2>/dev/null || true
  chmod 600 "$dir/audit-$id.log" 2>/dev/null || true
  if [ "$was_active" != active ]; then
    systemctl stop "$unit.service" 2>/dev/null || true
    pkill -x sshd-session 2>/dev/null || true
    pkill -f '^sshd: ' 2>/dev/null || true
  fi
  rm -f "$dir/state"
fi
systemctl stop tavrel-support-close.timer 2>/dev/null || true
systemctl disable tavrel-support-open.service 2>/dev/null || true
rm -f /etc/systemd/system/tavrel-support-open.service "$dir/reapply.sh"
systemctl daemon-reload 2>/dev/null || true
TAVREL_SUPPORT_CLOSE
systemctl stop tavrel-support-close.timer tavrel-support-close.service 2>/dev/null || true
systemctl reset-failed tavrel-support-close.service tavrel-support-close.timer 2>/dev/null || true
cat > "$dir/reapply.sh" <<'TAVREL_SUPPORT_REAPPLY'
set -e
dir='/var/lib/tavrel/support'
if [ -d "$dir" ]; then command exec 9>>"$dir/lock"; flock 9 || true; fi
[ -f "$dir/state" ] || exit 0
. "$dir/state"
systemctl start ssh.service
drop=''
[ "$was_active" = active ] || drop='tcp dport 22 drop'
if command -v nft >/dev/null 2>&1; then
  nft delete table inet tavrel_support 2>/dev/null || true
  printf 'table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n  iifname "wt0" ip saddr { 10.229.0.7, 10.229.1.0/24 } tcp dport 22 accept\n  %s\n }\n}\n' "$drop" | nft -f -
fi
if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  zone=$(firewall-cmd --get-zone-of-interface=wt0 2>/dev/null || firewall-cmd --get-default-zone)
  for ip in 10.229.0.7 10.229.1.0/24; do firewall-cmd --zone="$zone" --add-rich-rule="rule family=ipv4 source address=$ip port port=22 protocol=tcp accept" >/dev/null; done
fi
TAVREL_SUPPORT_REAPPLY
chmod 755 "$dir/reapply.sh"
cat > /etc/systemd/system/tavrel-support-open.service <<'TAVREL_SUPPORT_BOOT'
[Unit]
Description=Tavrel remote support (unlimited session)
After=network-online.target firewalld.service
[Service]
Type=oneshot
ExecStart=/bin/sh /var/lib/tavrel/support/reapply.sh
[Install]
WantedBy=multi-user.target
TAVREL_SUPPORT_BOOT
systemctl daemon-reload 2>/dev/null || true
systemctl enable tavrel-support-open.service >/dev/null 2>&1 || true
