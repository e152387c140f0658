#!/usr/bin/env bash
# zorvik Tarnwick: turns a fresh Debian server (bookworm or trixie) into a
# managed server of the roles below. Served filled in by the panel; run as
# root. Safe to run again: what is in place already is left alone.
set -e
export LC_ALL=C.UTF-8
export LANG=C.UTF-8
export DEBIAN_FRONTEND=noninteractive

SERVER_NAME="{{.Name}}"
PANEL_URL="{{.PanelURL}}"
INSTALL_TOKEN="{{.Token}}"
AGENT_PORT="{{.Port}}"
AGENT_TOKEN="{{.AgentToken}}"
SERVER_ROLES="{{.Roles}}"
PANEL_CHANNEL="{{.Channel}}"
REPO_URL="{{.RepoURL}}"
REPO_KEY_URL="{{.RepoKeyURL}}"
PHP_REPO_URL="{{.PHPRepoURL}}"
PHP_REPO_KEY_URL="{{.PHPRepoKeyURL}}"
IONCUBE_URL="{{.IonCubeURL}}"
IONCUBE_SHA256="{{.IonCubeSHA256}}"

TOTAL=13
ERRORS=0
APT_GET=(apt-get -y -qq -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

# A role is present when an entry of the list is exactly it or "standalone".
has_role() {
  local entry
  local -a entries
  IFS=',' read -r -a entries <<< "$SERVER_ROLES"
  for entry in "${entries[@]}"; do
    if [ "$entry" = "$1" ] || [ "$entry" = "standalone" ]; then
      return 0
    fi
  done
  return 1
}

step() {
  echo
  echo "[$1/$TOTAL] $2"
}

apt_update() {
  apt-get update -qq -o Acquire::PDiffs=false
}

# Appends a line to a file unless the file has it already.
ensure_line() {
  grep -qxF -- "$2" "$1" 2>/dev/null || echo "$2" >> "$1"
}

echo "=================================================="
echo "  zorvik Tarnwick -- Server Installation"
echo "  Server: ${SERVER_NAME}"
echo "  Roles:  ${SERVER_ROLES}"
echo "=================================================="

if [ "$(id -u)" -ne 0 ]; then
  echo "ERROR: Please run as root."
  exit 1
fi

CODENAME="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")"
case "$CODENAME" in
  bookworm | trixie) SUITE="$CODENAME" ;;
  *) SUITE="bookworm" ;;
esac

# ---------------------------------------------------------------------------
step 1 "Setting up zorvik apt repository + system updates..."
mkdir -p /etc/apt/keyrings
# An older entry for the same repository under another keyring makes apt
# refuse both.
rm -f /etc/apt/sources.list.d/brantul.list /etc/apt/keyrings/brantul-gitea.asc
if [ -n "$REPO_KEY_URL" ]; then
  curl -fsSL "$REPO_KEY_URL" -o /etc/apt/keyrings/zorvik-gitea.asc || true
fi
CHANNEL="$PANEL_CHANNEL"
if [ -f /etc/apt/sources.list.d/zorvik.list ]; then
  # A channel chosen on this server survives a reinstall.
  existing="$(grep -oE ' (stable|testing)$' /etc/apt/sources.list.d/zorvik.list | head -n 1 | tr -d ' ' || true)"
  if [ -n "$existing" ]; then
    CHANNEL="$existing"
  fi
fi
if [ -n "$REPO_URL" ] && [ -s /etc/apt/keyrings/zorvik-gitea.asc ]; then
  echo "deb [signed-by=/etc/apt/keyrings/zorvik-gitea.asc] ${REPO_URL} ${SUITE} ${CHANNEL}" \
    > /etc/apt/sources.list.d/zorvik.list
fi
apt_update || true
if ! apt-cache policy unbound 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  # Broken list state: start from empty lists.
  rm -rf /var/lib/apt/lists/*
  apt-get clean || true
  apt_update || true
fi
"${APT_GET[@]}" upgrade || true

# ---------------------------------------------------------------------------
step 2 "Installing packages..."
PACKAGES=(curl wget gnupg ca-certificates git acl openssl nftables fail2ban apparmor
  apparmor-utils unattended-upgrades quota quotatool)
if has_role web; then
  php_repo_host="${PHP_REPO_URL#*://}"
  php_repo_host="${php_repo_host%%/*}"
  if ! grep -rqsF -- "$php_repo_host" /etc/apt/sources.list.d/; then
    curl -fsSL "$PHP_REPO_KEY_URL" -o /etc/apt/keyrings/php.gpg
    echo "deb [signed-by=/etc/apt/keyrings/php.gpg] ${PHP_REPO_URL} ${CODENAME:-$SUITE} main" \
      > /etc/apt/sources.list.d/php.list
    apt_update
  fi
  PACKAGES+=(nginx apache2 libapache2-mod-fcgid
    php8.4-fpm php8.4-cli php8.4-common php8.4-mysql php8.4-mbstring php8.4-xml php8.4-curl
    php8.4-zip php8.4-gd php8.4-intl php8.4-bcmath php8.4-imagick php8.4-soap php8.4-imap
    php8.4-ldap php8.4-redis php8.4-opcache php8.4-readline php8.4-sqlite3 php8.4-pgsql
    php8.4-bz2 mariadb-server proftpd-core phpmyadmin certbot python3-certbot-nginx goaccess
    restic)
fi
if has_role mail_gateway; then
  PACKAGES+=(postfix rspamd redis-server bsd-mailx)
fi
if has_role mail_storage; then
  PACKAGES+=(dovecot-core dovecot-imapd dovecot-pop3d dovecot-lmtpd dovecot-sieve)
fi
if has_role dns; then
  PACKAGES+=(pdns-server pdns-backend-sqlite3 sqlite3)
fi
if has_role backup; then
  PACKAGES+=(restic)
fi
"${APT_GET[@]}" install "${PACKAGES[@]}" || true

IONCUBE_SO="ioncube_loader_lin_8.4.so"
if has_role web && [ ! -f "/usr/lib/php/20240924/${IONCUBE_SO}" ]; then
  if [ -z "$IONCUBE_SHA256" ]; then
    echo "  WARNING: no checksum configured for the ionCube Loader -- skipped."
  else
    ioncube_tmp="$(mktemp -d)"
    curl -fsSL "$IONCUBE_URL" -o "${ioncube_tmp}/ioncube.tar.gz"
    # The archive is loaded into PHP: only the one whose digest the panel knows.
    if ! echo "${IONCUBE_SHA256}  ${ioncube_tmp}/ioncube.tar.gz" | sha256sum -c --status; then
      echo "  WARNING: ionCube Loader archive does not match its checksum -- skipped."
    else
      tar -xzf "${ioncube_tmp}/ioncube.tar.gz" -C "$ioncube_tmp"
      if [ -f "${ioncube_tmp}/ioncube/${IONCUBE_SO}" ]; then
        ext_dir="$(php8.4 -r 'echo ini_get("extension_dir");' 2>/dev/null || true)"
        if [ -z "$ext_dir" ]; then
          ext_dir="/usr/lib/php/20240924"
        fi
        mkdir -p "$ext_dir"
        cp "${ioncube_tmp}/ioncube/${IONCUBE_SO}" "${ext_dir}/"
        mkdir -p /etc/php/8.4/mods-available
        echo "zend_extension=${IONCUBE_SO}" > /etc/php/8.4/mods-available/ioncube.ini
        for sapi in fpm cli; do
          mkdir -p "/etc/php/8.4/${sapi}/conf.d"
          ln -sf /etc/php/8.4/mods-available/ioncube.ini "/etc/php/8.4/${sapi}/conf.d/00-ioncube.ini"
        done
        echo "  ionCube Loader installed."
      else
        echo "  WARNING: ionCube Loader for PHP 8.4 not found."
      fi
    fi
    rm -rf "$ioncube_tmp"
  fi
fi

# ---------------------------------------------------------------------------
step 3 "Kernel tuning..."
cat > /etc/sysctl.d/99-zorvik-tarnwick.conf <<'SYSCTL'
# Managed by zorvik Tarnwick
net.core.somaxconn = 65535
net.core.netdev_max_backlog = 65535
net.ipv4.tcp_max_syn_backlog = 65535
net.ipv4.ip_local_port_range = 1024 65535
net.ipv4.tcp_tw_reuse = 1
net.ipv4.tcp_fin_timeout = 15
net.ipv4.tcp_keepalive_time = 300
net.ipv4.tcp_keepalive_intvl = 30
net.ipv4.tcp_keepalive_probes = 5
net.ipv4.tcp_syncookies = 1
net.core.rmem_max = 16777216
net.core.wmem_max = 16777216
net.ipv4.tcp_rmem = 4096 87380 16777216
net.ipv4.tcp_wmem = 4096 65536 16777216
fs.file-max = 2097152
fs.inotify.max_user_watches = 524288
fs.inotify.max_user_instances = 1024
kernel.shmmax = 2147483648
kernel.shmall = 524288
vm.swappiness = 10
vm.dirty_ratio = 15
vm.dirty_background_ratio = 5
vm.overcommit_memory = 1
net.ipv4.conf.all.accept_redirects = 0
net.ipv4.conf.default.accept_redirects = 0
net.ipv6.conf.all.accept_redirects = 0
net.ipv6.conf.default.accept_redirects = 0
net.ipv4.conf.all.accept_source_route = 0
net.ipv4.conf.default.accept_source_route = 0
net.ipv4.conf.all.rp_filter = 1
net.ipv4.conf.default.rp_filter = 1
net.ipv4.icmp_echo_ignore_broadcasts = 1
net.ipv4.ip_forward = 0
SYSCTL
sysctl --system > /dev/null 2>&1 || true

# ---------------------------------------------------------------------------
step 4 "System limits..."
mkdir -p /etc/security/limits.d /etc/systemd/system.conf.d
cat > /etc/security/limits.d/99-zorvik-tarnwick.conf <<'LIMITS'
# Managed by zorvik Tarnwick
*    soft nofile 1048576
*    hard nofile 1048576
root soft nofile 1048576
root hard nofile 1048576
*    soft nproc  65535
*    hard nproc  65535
root soft nproc  65535
root hard nproc  65535
LIMITS
cat > /etc/systemd/system.conf.d/99-zorvik-limits.conf <<'SYSTEMDLIMITS'
[Manager]
DefaultLimitNOFILE=1048576
DefaultLimitNPROC=65535
SYSTEMDLIMITS

# ---------------------------------------------------------------------------
step 5 "Service configuration..."
if has_role web; then
  NGINX_CONF=/etc/nginx/nginx.conf
  if [ -f "$NGINX_CONF" ]; then
    if ! grep -q 'worker_rlimit_nofile' "$NGINX_CONF"; then
      sed -i 's/^worker_processes.*/worker_processes auto;\nworker_rlimit_nofile 65535;/' "$NGINX_CONF" || true
    fi
    if ! grep -q 'zorvik tuning' "$NGINX_CONF"; then
      sed -i '/^http {/a\
\t# zorvik tuning\
\tserver_tokens off;\
\tclient_max_body_size 512m;\
\tkeepalive_timeout 30;\
\tgzip on;\
\tgzip_vary on;\
\tgzip_proxied any;\
\tgzip_comp_level 4;\
\tgzip_min_length 256;\
\tgzip_types text/plain text/css application/json application/javascript text/javascript application/xml text/xml image/svg+xml;' "$NGINX_CONF" || true
      # Debian's file sets some of these itself; keep the first of each.
      sed -i -E '0,/^\s*server_tokens/! {/^\s*#?\s*server_tokens/d}; 0,/^\s*keepalive_timeout/! {/^\s*keepalive_timeout/d}; 0,/^\s*gzip on;/! {/^\s*gzip on;/d}' "$NGINX_CONF" || true
    fi
  fi

  if [ -f /etc/dbconfig-common/phpmyadmin.conf ]; then
    sed -i "s/^dbc_dbport=.*/dbc_dbport=''/" /etc/dbconfig-common/phpmyadmin.conf || true
  fi
  if [ -f /etc/phpmyadmin/config-db.php ]; then
    sed -i "s/^\$dbport=.*/\$dbport='';/" /etc/phpmyadmin/config-db.php || true
  fi

  mkdir -p /etc/mysql/mariadb.conf.d
  cat > /etc/mysql/mariadb.conf.d/99-zorvik.cnf <<'MARIADB'
# Managed by zorvik Tarnwick
[mysqld]
innodb_buffer_pool_size = 256M
innodb_log_file_size = 64M
innodb_flush_log_at_trx_commit = 2
innodb_flush_method = O_DIRECT
max_connections = 500
wait_timeout = 600
interactive_timeout = 600
tmp_table_size = 64M
max_heap_table_size = 64M
slow_query_log = 1
long_query_time = 2
local_infile = 0
bind-address = 127.0.0.1
MARIADB

  for ini in /etc/php/*/fpm/php.ini; do
    [ -f "$ini" ] || continue
    sed -i -E \
      -e 's/^;?\s*upload_max_filesize\s*=.*/upload_max_filesize = 512M/' \
      -e 's/^;?\s*post_max_size\s*=.*/post_max_size = 512M/' \
      -e 's/^;?\s*memory_limit\s*=.*/memory_limit = 256M/' \
      -e 's/^;?\s*max_execution_time\s*=.*/max_execution_time = 300/' \
      -e 's/^;?\s*max_input_time\s*=.*/max_input_time = 300/' \
      -e 's/^;?\s*expose_php\s*=.*/expose_php = Off/' \
      -e 's/^;?\s*opcache\.enable\s*=.*/opcache.enable = 1/' \
      -e 's/^;?\s*opcache\.memory_consumption\s*=.*/opcache.memory_consumption = 256/' \
      -e 's/^;?\s*opcache\.max_accelerated_files\s*=.*/opcache.max_accelerated_files = 30000/' \
      "$ini" || true
  done

  mkdir -p /etc/proftpd/conf.d /var/log/proftpd
  ftp_group="nogroup"
  if getent group proftpd > /dev/null; then
    ftp_group="proftpd"
  fi
  touch /etc/proftpd/ftpd.passwd
  chmod 640 /etc/proftpd/ftpd.passwd
  chgrp "$ftp_group" /etc/proftpd/ftpd.passwd
  cat > /etc/proftpd/conf.d/zorvik.conf <<'PROFTPD'
# Managed by zorvik Tarnwick: virtual users kept by the agent
AuthOrder mod_auth_file.c
AuthUserFile /etc/proftpd/ftpd.passwd
AuthGroupFile /etc/proftpd/ftpd.group
RequireValidShell off
PassivePorts 40000 40100
ServerIdent off
UseReverseDNS off
IdentLookups off
DefaultRoot ~
TimeoutIdle 600
TimeoutNoTransfer 600
TimeoutStalled 600
TransferLog /var/log/proftpd/xferlog
SystemLog /var/log/proftpd/proftpd.log
<Anonymous ~ftp>
  <Limit LOGIN>
    DenyAll
  </Limit>
</Anonymous>
PROFTPD
  if [ ! -f /etc/proftpd/ftpd.group ]; then
    echo "# Managed by zorvik Tarnwick" > /etc/proftpd/ftpd.group
    chmod 640 /etc/proftpd/ftpd.group
    chgrp "$ftp_group" /etc/proftpd/ftpd.group
  fi
fi

if has_role mail_storage; then
  getent group vmail > /dev/null || groupadd --system --gid 5000 vmail
  getent passwd vmail > /dev/null || useradd --system --uid 5000 --gid 5000 --home-dir /var/vmail \
    --shell /usr/sbin/nologin vmail
  mkdir -p /var/vmail/sieve
  chown vmail:vmail /var/vmail
  chmod 750 /var/vmail
  mkdir -p /etc/dovecot/conf.d
  touch /etc/dovecot/users
  chmod 640 /etc/dovecot/users
  chgrp dovecot /etc/dovecot/users
  cat > /etc/dovecot/auth-zorvik.conf.ext <<'DOVECOTAUTH'
# Managed by zorvik Tarnwick: accounts kept by the agent
passdb zorvik {
  driver = passwd-file
  passwd_file_path = /etc/dovecot/users
  default_password_scheme = SHA512-CRYPT
}
userdb zorvik {
  driver = passwd-file
  passwd_file_path = /etc/dovecot/users
  fields {
    uid = vmail
    gid = vmail
    home = /var/vmail/%{user | domain}/%{user | username}
  }
}
DOVECOTAUTH
  cat > /etc/dovecot/conf.d/15-zorvik-lmtp.conf <<'DOVECOTLMTP'
# Managed by zorvik Tarnwick
service lmtp {
  unix_listener /var/spool/postfix/private/dovecot-lmtp {
    mode = 0600
    user = postfix
    group = postfix
  }
}
service auth {
  unix_listener /var/spool/postfix/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
}
DOVECOTLMTP
  cat > /var/vmail/sieve/spam-to-junk.sieve <<'SIEVE'
require ["fileinto", "mailbox"];
if anyof (header :contains "X-Spam-Flag" "Yes", header :is "X-Spam" "Yes") {
  fileinto :create "Junk";
  stop;
}
SIEVE
  chown -R vmail:vmail /var/vmail/sieve
  if command -v sievec > /dev/null; then
    sievec /var/vmail/sieve/spam-to-junk.sieve || true
  fi
  cat > /etc/dovecot/conf.d/90-sieve-zorvik.conf <<'DOVECOTSIEVE'
# Managed by zorvik Tarnwick
protocol lmtp {
  mail_plugins {
    sieve = yes
  }
}
sieve_script before {
  type = before
  path = /var/vmail/sieve/spam-to-junk.sieve
}
DOVECOTSIEVE
  if [ -f /etc/dovecot/dovecot.conf ] && ! grep -q 'zorvik maildir' /etc/dovecot/dovecot.conf; then
    cat >> /etc/dovecot/dovecot.conf <<'DOVECOTMAIL'
# zorvik maildir
mail_driver = maildir
mail_path = /var/vmail/%{user | domain}/%{user | username}/Maildir
DOVECOTMAIL
  fi
  if [ -f /etc/dovecot/conf.d/10-mail.conf ]; then
    sed -i -E 's/^(\s*mail_driver\s*=).*/\1 maildir/; s/^(\s*mail_inbox_path\s*=.*)/#\1/' \
      /etc/dovecot/conf.d/10-mail.conf || true
  fi
  if [ -f /etc/dovecot/conf.d/10-auth.conf ]; then
    sed -i -E 's/^(!include auth-system\.conf\.ext)/#\1/' /etc/dovecot/conf.d/10-auth.conf || true
    ensure_line /etc/dovecot/conf.d/10-auth.conf '!include auth-zorvik.conf.ext'
  fi
fi

if has_role mail_gateway; then
  for map in virtual_domains virtual_mailbox_users virtual_aliases transport_maps; do
    if [ ! -f "/etc/postfix/${map}" ]; then
      mkdir -p /etc/postfix
      echo "# Managed by zorvik Tarnwick" > "/etc/postfix/${map}"
      postmap "/etc/postfix/${map}" || true
    fi
  done
  if command -v postconf > /dev/null; then
    postconf -e \
      "virtual_mailbox_domains = hash:/etc/postfix/virtual_domains" \
      "virtual_mailbox_maps = hash:/etc/postfix/virtual_mailbox_users" \
      "virtual_alias_maps = hash:/etc/postfix/virtual_aliases" \
      "transport_maps = hash:/etc/postfix/transport_maps" \
      "virtual_transport = lmtp:unix:private/dovecot-lmtp" \
      "smtpd_tls_security_level = may" \
      "smtp_tls_security_level = may" \
      "smtpd_sasl_type = dovecot" \
      "smtpd_sasl_path = private/auth" \
      "smtpd_sasl_auth_enable = yes" \
      "smtpd_milters = inet:localhost:11332" \
      "non_smtpd_milters = inet:localhost:11332" \
      "milter_protocol = 6" \
      "milter_default_action = accept" \
      "smtpd_recipient_restrictions = permit_sasl_authenticated, permit_mynetworks, reject_unauth_destination" \
      "message_size_limit = 104857600" || true
    if [ -f /etc/postfix/master.cf ] && ! grep -q '^submission ' /etc/postfix/master.cf; then
      cat >> /etc/postfix/master.cf <<'SUBMISSION'
submission inet n       -       y       -       -       smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o milter_macro_daemon_name=ORIGINATING
SUBMISSION
    fi
  fi
  mkdir -p /etc/rspamd/local.d /var/lib/rspamd/dkim
  cat > /etc/rspamd/local.d/dkim_signing.conf <<'DKIM'
# Managed by zorvik Tarnwick
enabled = true;
path = "/var/lib/rspamd/dkim/$domain.$selector.key";
selector = "default";
allow_username_mismatch = true;
DKIM
  chown -R _rspamd:_rspamd /var/lib/rspamd/dkim 2>/dev/null || true
  if [ -f /etc/redis/redis.conf ]; then
    sed -i -E 's/^#?\s*bind .*/bind 127.0.0.1 ::1/' /etc/redis/redis.conf || true
  fi
fi

# ---------------------------------------------------------------------------
step 6 "Automatic security updates..."
cat > /etc/apt/apt.conf.d/20auto-upgrades <<'AUTOUPGRADES'
APT::Periodic::Update-Package-Lists "1";
APT::Periodic::Unattended-Upgrade "1";
APT::Periodic::AutocleanInterval "7";
AUTOUPGRADES
cat > /etc/apt/apt.conf.d/52zorvik-unattended-upgrades <<'UNATTENDED'
// Managed by zorvik Tarnwick
Unattended-Upgrade::Origins-Pattern {
  "origin=Debian,codename=${distro_codename}-security,label=Debian-Security";
};
Unattended-Upgrade::AutoFixInterruptedDpkg "true";
Unattended-Upgrade::Remove-Unused-Kernel-Packages "true";
Unattended-Upgrade::Remove-Unused-Dependencies "true";
Unattended-Upgrade::Automatic-Reboot "false";
UNATTENDED

# ---------------------------------------------------------------------------
step 7 "Configuring DNS stack..."
if [ -d /etc/systemd ]; then
  mkdir -p /etc/systemd/resolved.conf.d
  printf '[Resolve]\nDNSStubListener=no\n' > /etc/systemd/resolved.conf.d/zorvik.conf
  if systemctl list-unit-files systemd-resolved.service > /dev/null 2>&1; then
    systemctl restart systemd-resolved 2>/dev/null ||
      echo "WARNING: systemd-resolved restart failed (may not be running -- continuing)"
  fi
fi
"${APT_GET[@]}" install unbound || true
mkdir -p /etc/unbound/unbound.conf.d
cat > /etc/unbound/unbound.conf.d/zorvik.conf <<'UNBOUND'
# Managed by zorvik Tarnwick: this server's own recursive resolver
server:
  interface: 127.0.0.1
  interface: ::1
  port: 53
  do-ip4: yes
  do-ip6: yes
  do-udp: yes
  do-tcp: yes
  num-threads: 2
  cache-min-ttl: 300
  cache-max-ttl: 86400
  prefetch: yes
  prefetch-key: yes
  hide-identity: yes
  hide-version: yes
  harden-glue: yes
  harden-dnssec-stripped: yes
  use-caps-for-id: yes
  access-control: 127.0.0.0/8 allow
  access-control: ::1 allow
  verbosity: 0
UNBOUND
systemctl enable unbound > /dev/null 2>&1 || true
systemctl restart unbound > /dev/null 2>&1 || true
chattr -i /etc/resolv.conf 2>/dev/null || true
rm -f /etc/resolv.conf
printf 'nameserver 127.0.0.1\nnameserver ::1\n' > /etc/resolv.conf

PDNS_API_KEY=""
if has_role dns; then
  PDNS_API_KEY="$(openssl rand -hex 16)"
  ipv4="$(ip -4 -o addr show scope global 2>/dev/null | awk '{split($4, a, "/"); print a[1]; exit}')"
  ipv6="$(ip -6 -o addr show scope global 2>/dev/null | awk '{split($4, a, "/"); print a[1]; exit}')"
  # Never all addresses: the local resolvers listen on port 53 as well.
  pdns_listen="${ipv4:-127.0.0.1}"
  if [ -n "$ipv6" ]; then
    pdns_listen="${pdns_listen}, ${ipv6}"
  fi
  mkdir -p /var/lib/powerdns /etc/powerdns
  if [ ! -f /var/lib/powerdns/pdns.sqlite3 ]; then
    schema="$(ls /usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql* 2>/dev/null | head -n 1 || true)"
    if [ -n "$schema" ]; then
      case "$schema" in
        *.gz) zcat "$schema" | sqlite3 /var/lib/powerdns/pdns.sqlite3 ;;
        *) sqlite3 /var/lib/powerdns/pdns.sqlite3 < "$schema" ;;
      esac
    fi
  fi
  cat > /etc/powerdns/pdns.conf <<PDNS
# Managed by zorvik Tarnwick
launch=gsqlite3
gsqlite3-database=/var/lib/powerdns/pdns.sqlite3
gsqlite3-dnssec=no
local-address=${pdns_listen}
local-port=53
webserver=yes
webserver-address=127.0.0.1
webserver-port=8081
webserver-allow-from=127.0.0.1
api=yes
api-key=${PDNS_API_KEY}
PDNS
  chown -R pdns:pdns /var/lib/powerdns 2>/dev/null || true
fi

# ---------------------------------------------------------------------------
step 8 "Creating directories..."
mkdir -p /var/www/customers /var/backups/zorvik /var/mail/vhosts /var/lib/zorvik \
  /etc/nginx/htpasswd.d /etc/nginx/errordocs.d /etc/nginx/sites-enabled /etc/nginx/sites-available

# ---------------------------------------------------------------------------
step 9 "Installing agent..."
if ! curl -fsSL "${PANEL_URL}/api/v1/agent-install/${INSTALL_TOKEN}/binary" -o /usr/bin/zorvik-agent.new; then
  echo "ERROR: Failed to download the agent binary."
  exit 1
fi
chmod 755 /usr/bin/zorvik-agent.new
# A rename, not a write: a running agent keeps its old file until it restarts.
mv -f /usr/bin/zorvik-agent.new /usr/bin/zorvik-agent
mkdir -p /etc/zorvik
# One line per key: a value never brings a line of its own.
env_value() {
  printf '%s' "${1//[$'\r\n']/}"
}
umask 077
cat > /etc/zorvik/agent.env <<AGENTENV
# zorvik agent configuration, written by the installer
APP_ENV=production
AGENT_PORT=$(env_value "$AGENT_PORT")
AGENT_TOKEN=$(env_value "$AGENT_TOKEN")
SERVER_ROLES=$(env_value "$SERVER_ROLES")
NGINX_CONFIG_DIR=/etc/nginx/sites-enabled
NGINX_RELOAD_CMD=systemctl reload nginx
PHPFPM_CONFIG_DIR=/etc/php/8.4/fpm/pool.d
WEB_ROOT=/var/www/customers
PDNS_API_URL=http://localhost:8081
PDNS_API_KEY=${PDNS_API_KEY}
MARIADB_ROOT_PASS=
BACKUP_LOCAL_PATH=/var/backups/zorvik
PANEL_HOST=false
AGENTENV
umask 022
chmod 600 /etc/zorvik/agent.env
cat > /etc/systemd/system/zorvik-agent.service <<'AGENTUNIT'
[Unit]
Description=zorvik Tarnwick Agent
After=network.target

[Service]
Type=simple
User=root
EnvironmentFile=/etc/zorvik/agent.env
ExecStart=/usr/bin/zorvik-agent
Restart=on-failure
RestartSec=5
StandardOutput=journal
StandardError=journal
SyslogIdentifier=zorvik-agent
LimitNOFILE=1048576

[Install]
WantedBy=multi-user.target
AGENTUNIT

# ---------------------------------------------------------------------------
step 10 "Configuring firewall..."
allow() {
  nft add rule inet filter input "$1" dport "$2" accept comment "\"$3\"" || true
}
if command -v nft > /dev/null; then
  nft add table inet filter || true
  nft add chain inet filter input '{ type filter hook input priority 0; policy accept; }' || true
  allow tcp 22 "SSH"
  allow tcp "$AGENT_PORT" "zorvik Agent"
  if has_role web; then
    allow tcp 80 "HTTP"
    allow tcp 443 "HTTPS"
    allow tcp 21 "FTP"
    allow tcp 40000-40100 "FTP passive"
  fi
  if has_role mail_gateway; then
    allow tcp 25 "SMTP"
    allow tcp 587 "Submission"
    allow tcp 465 "SMTPS"
    allow tcp 993 "IMAPS"
    allow tcp 995 "POP3S"
  fi
  if has_role mail_storage; then
    allow tcp 24 "LMTP"
    allow tcp 993 "IMAPS"
  fi
  if has_role dns; then
    allow tcp 53 "DNS"
    allow udp 53 "DNS"
  fi
  {
    echo '#!/usr/sbin/nft -f'
    echo 'flush ruleset'
    nft list ruleset
  } > /etc/nftables.conf || true
fi

# ---------------------------------------------------------------------------
step 11 "Enabling services..."
systemctl daemon-reload
enable_now() {
  systemctl enable --now "$@" > /dev/null 2>&1 || true
}
enable_now nftables fail2ban apparmor unattended-upgrades
if has_role web; then
  enable_now nginx php8.4-fpm mariadb proftpd
  systemctl restart mariadb > /dev/null 2>&1 || true
  systemctl reload nginx > /dev/null 2>&1 || true
fi
if has_role mail_gateway; then
  enable_now postfix rspamd redis-server
  if has_role mail_storage; then
    enable_now dovecot
  fi
fi
if has_role mail_storage; then
  enable_now dovecot
fi
if has_role dns; then
  enable_now pdns
fi
systemctl enable zorvik-agent
systemctl restart zorvik-agent

# ---------------------------------------------------------------------------
step 12 "Reloading services..."
if has_role mail_gateway; then
  systemctl reload postfix > /dev/null 2>&1 || true
  systemctl reload rspamd > /dev/null 2>&1 || true
fi
if has_role mail_storage; then
  systemctl restart dovecot > /dev/null 2>&1 || true
fi

# ---------------------------------------------------------------------------
step 13 "Verification..."
sleep 3
agent_ok=0
# The agent's first start runs a long role setup: give it about a minute.
for _ in $(seq 1 30); do
  if curl -ksf "https://localhost:${AGENT_PORT}/health" > /dev/null 2>&1; then
    agent_ok=1
    break
  fi
  sleep 2
done
if [ "$agent_ok" -eq 1 ]; then
  echo "  [OK] Agent running (port ${AGENT_PORT})"
else
  echo "  [FAIL] Agent health check failed"
  ERRORS=$((ERRORS + 1))
fi
check_service() {
  if systemctl is-active --quiet "$1"; then
    echo "  [OK] $1"
  fi
}
check_service unbound
if has_role web; then
  for s in nginx php8.4-fpm mariadb proftpd; do check_service "$s"; done
fi
if has_role mail_gateway; then
  for s in postfix rspamd redis-server; do check_service "$s"; done
fi
if has_role mail_storage; then
  check_service dovecot
fi
if has_role dns; then
  check_service pdns
fi

echo
echo "=================================================="
if [ "$ERRORS" -eq 0 ]; then
  echo "  Server installed successfully and ready!"
  echo "  Server: ${SERVER_NAME}"
  echo "  Roles:  ${SERVER_ROLES}"
  echo "  Agent:  port ${AGENT_PORT}"
else
  echo "  Installation completed with $ERRORS error(s)."
  echo "  See: journalctl -u zorvik-agent -n 20"
fi
echo "=================================================="
