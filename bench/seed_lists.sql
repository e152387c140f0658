-- The rows of the list benchmarks: :n rows in each of subscriptions, sites,
-- domains, mailboxes, cert_registry, databases, wordpress_installations,
-- joomla_installations, backup_jobs (of :c schedules), uptime_monitors,
-- import_sessions, import_logs (nine in ten of import session 1),
-- subdomains, domain_aliases, protected_dirs,
-- error_documents, forwarders, ftp_accounts, cron_jobs, audit_logs,
-- notification_logs and webhook_deliveries (of 100 endpoints of the first
-- administrator), :c customers (and backup schedules) and :c / 10 resellers. Customer 1 is the
-- user customer@bench.test, the first 30 customers and every hundredth
-- belong to reseller 1 (made by bench/lists.sh), so that its pages are full
-- at the smallest size too; the other resellers have none;
-- the other customers' and resellers' users share the first administrator's
-- password. Half
-- of the certificates carry the domain as their own name, half name it
-- among their SAN names only. Needs a package named 'bench'.
-- usage: psql -v n=2000 -v c=200 -f bench/seed_lists.sql
SET client_min_messages = warning;
TRUNCATE customers, subscriptions, sites, domains, mailboxes, cert_registry, databases,
  wordpress_installations, joomla_installations, backup_schedules, backup_jobs, uptime_monitors,
  import_sessions, import_logs, subdomains, domain_aliases, protected_dirs, error_documents,
  forwarders, ftp_accounts, cron_jobs, audit_logs, notification_logs, webhook_endpoints,
  webhook_deliveries RESTART IDENTITY CASCADE;
UPDATE packages SET perm_word_press_toolkit = true, perm_joomla_toolkit = true WHERE name = 'bench';
INSERT INTO users (email, password, role, active, created_at, updated_at)
SELECT 'c' || g || '@seed.test', u.password, 'customer', true, now(), now()
FROM generate_series(2, CAST(:c AS int)) g, (SELECT password FROM users WHERE role = 'admin' ORDER BY id LIMIT 1) u
ON CONFLICT (email) DO NOTHING;
DELETE FROM resellers WHERE id > 1;
INSERT INTO users (email, password, role, active, created_at, updated_at)
SELECT 'r' || g || '@seed.test', u.password, 'reseller', true, now(), now()
FROM generate_series(2, CAST(:c AS int) / 10) g, (SELECT password FROM users WHERE role = 'admin' ORDER BY id LIMIT 1) u
ON CONFLICT (email) DO NOTHING;
INSERT INTO resellers (id, user_id, first_name, last_name, email, active, created_at, updated_at)
SELECT g, u.id, 'Reseller' || g, 'Last' || g, u.email, true,
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(2, CAST(:c AS int) / 10) g
JOIN users u ON u.email = 'r' || g || '@seed.test';
INSERT INTO customers (id, user_id, reseller_id, first_name, last_name, email, active,
                       created_at, updated_at)
SELECT g, u.id, CASE WHEN g % 100 = 1 OR g <= 30 THEN 1 END, 'First' || g, 'Last' || g,
       'c' || g || '@seed.test', true, timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:c AS int)) g
JOIN users u ON u.email = CASE WHEN g = 1 THEN 'customer@bench.test' ELSE 'c' || g || '@seed.test' END;
INSERT INTO subscriptions (id, customer_id, package_id, status, home_dir, main_domain,
                           created_at, updated_at)
SELECT g, (g - 1) / 10 + 1, (SELECT id FROM packages WHERE name = 'bench'), 'active',
       '/var/www/s' || g, 'd' || g || '.example', timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO sites (id, subscription_id, customer_id, linux_username, domain, document_root,
                   created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'u' || g, 'd' || g || '.example', '/var/www/u' || g || '/public_html',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO domains (id, subscription_id, customer_id, site_id, name, status, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, g, 'd' || g || '.example', 'active',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO mailboxes (id, subscription_id, customer_id, email, domain, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'info@d' || g || '.example', 'd' || g || '.example',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO cert_registry (id, domain, cert_type, cert_path, key_path, san_names, obtained_at,
                           expires_at, created_at, updated_at)
SELECT g, CASE WHEN g % 2 = 0 THEN 'd' || g || '.example' ELSE 'mail.d' || g || '.example' END,
       'letsencrypt', '/c/' || g, '/k/' || g,
       'd' || g || '.example,www.d' || g || '.example', now() - interval '30 days',
       now() + interval '60 days', now(), now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO databases (id, subscription_id, customer_id, name, db_user, engine, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'c' || ((g - 1) / 10 + 1) || '_db' || g, 'c' || ((g - 1) / 10 + 1) || '_db' || g,
       'mysql', timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO wordpress_installations (id, site_id, subscription_id, customer_id, wp_path, admin_user,
                                     admin_email, status, created_at, updated_at)
SELECT g, g, g, (g - 1) / 10 + 1, '/', 'admin', 'admin@d' || g || '.example', 'active',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO backup_schedules (id, subscription_id, customer_id, name, scope, frequency, created_at, updated_at)
SELECT g, g, g, 'nightly', 'full', 'daily', now(), now() FROM generate_series(1, CAST(:c AS int)) g;
INSERT INTO backup_jobs (id, schedule_id, customer_id, type, status, created_at)
SELECT g, (g - 1) % CAST(:c AS int) + 1, (g - 1) % CAST(:c AS int) + 1, 'backup',
       CASE WHEN g % 997 = 0 THEN 'running' ELSE 'success' END,
       timestamp '2025-01-01' + g * interval '1 second'
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO uptime_monitors (id, site_id, customer_id, name, target, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'd' || g, 'https://d' || g || '.example/', now(), now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO import_sessions (id, type, source_host, status, created_at, updated_at)
SELECT g, 'plesk_ssh', 'source' || g || '.example', 'active', now(), now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO import_logs (id, session_id, level, phase, target, message, created_at)
SELECT g, CASE WHEN g % 10 = 0 THEN g / 10 ELSE 1 END, 'info', 'migrate', 'd' || g || '.example',
       'site d' || g || '.example migrated', timestamp '2025-01-01' + g * interval '1 second'
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO joomla_installations (id, site_id, subscription_id, customer_id, joomla_path, admin_user,
                                  admin_email, status, created_at, updated_at)
SELECT g, g, g, (g - 1) / 10 + 1, '/', 'admin', 'admin@d' || g || '.example', 'active',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO subdomains (id, domain_id, site_id, subscription_id, customer_id, name, full_name,
                        document_root, created_at, updated_at)
SELECT g, g, g, g, (g - 1) / 10 + 1, 'www', 'www.d' || g || '.example', 'subdomains/www',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO domain_aliases (id, domain_id, subscription_id, customer_id, name, created_at, updated_at)
SELECT g, g, g, (g - 1) / 10 + 1, 'alias' || g || '.example',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO protected_dirs (id, subscription_id, customer_id, site_id, path, realm, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, g, '/private', 'Private',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO error_documents (id, subscription_id, customer_id, site_id, status_code, document_path,
                             created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, g, 404, '/404.html',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO forwarders (id, subscription_id, customer_id, source, destination, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'sales@d' || g || '.example', 'info@d' || g || '.example',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO ftp_accounts (id, subscription_id, customer_id, username, home_dir, created_at, updated_at)
SELECT g, g, (g - 1) / 10 + 1, 'ftp' || g, '/var/www/u' || g, timestamp '2025-01-01' + g * interval '1 second',
       now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO cron_jobs (id, subscription_id, customer_id, site_id, label, schedule, command, created_at,
                       updated_at)
SELECT g, g, (g - 1) / 10 + 1, g, 'nightly', '0 3 * * *', 'php cron.php',
       timestamp '2025-01-01' + g * interval '1 second', now()
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO audit_logs (id, user_email, user_role, action, resource_type, resource_name, ip_address,
                        created_at)
SELECT g, 'admin@bench.test', 'admin', 'site.update', 'site', 'd' || g || '.example', '127.0.0.1',
       timestamp '2025-01-01' + g * interval '1 second'
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO notification_logs (id, recipient, event_key, subject, status, created_at)
SELECT g, 'c' || ((g - 1) / 10 + 1) || '@seed.test', 'site.created', 'Website angelegt', 'sent',
       timestamp '2025-01-01' + g * interval '1 second'
FROM generate_series(1, CAST(:n AS int)) g;
INSERT INTO webhook_endpoints (id, user_id, url, secret, events, active, last_error, created_at, updated_at)
SELECT g, (SELECT id FROM users WHERE role = 'admin' ORDER BY id LIMIT 1), 'https://hooks.example/' || g,
       's', '*', true, '', now(), now()
FROM generate_series(1, 100) g;
INSERT INTO webhook_deliveries (id, endpoint_id, event, status_code, success, duration, created_at)
SELECT g, (g - 1) % 100 + 1, 'site.created', 200, true, 5, timestamp '2025-01-01' + g * interval '1 second'
FROM generate_series(1, CAST(:n AS int)) g;
SELECT setval(pg_get_serial_sequence(t, 'id'), CAST(:n AS int)) FROM unnest(ARRAY['subscriptions', 'sites',
  'domains', 'mailboxes', 'cert_registry', 'databases', 'wordpress_installations', 'backup_jobs',
  'uptime_monitors', 'import_sessions', 'import_logs', 'joomla_installations', 'subdomains', 'domain_aliases',
  'protected_dirs', 'error_documents', 'forwarders', 'ftp_accounts', 'cron_jobs', 'audit_logs',
  'notification_logs', 'webhook_deliveries']) t;
SELECT setval(pg_get_serial_sequence('webhook_endpoints', 'id'), 100);
SELECT setval(pg_get_serial_sequence('backup_schedules', 'id'), CAST(:c AS int));
SELECT setval(pg_get_serial_sequence('customers', 'id'), CAST(:c AS int));
SELECT setval(pg_get_serial_sequence('resellers', 'id'), greatest(CAST(:c AS int) / 10, 1));
