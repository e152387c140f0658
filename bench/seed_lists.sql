-- The rows of the list benchmarks: :n rows in each of subscriptions, sites,
-- domains, mailboxes, cert_registry, databases, wordpress_installations,
-- backup_jobs (of :c schedules), uptime_monitors and import_sessions, :c
-- customers. Customer 1 is the
-- user customer@bench.test, every hundredth customer belongs to reseller 1;
-- the other customers' users share the first administrator's password. Half
-- of the certificates carry the domain as their own name, half name it
-- among their SAN names only. Needs a package named 'bench'.
-- usage: psql -v n=2000 -v c=200 -f bench/seed_lists.sql
SET client_min_messages = warning;
TRUNCATE customers, subscriptions, sites, domains, mailboxes, cert_registry, databases,
  wordpress_installations, backup_schedules, backup_jobs, uptime_monitors, import_sessions
  RESTART IDENTITY CASCADE;
UPDATE packages SET perm_word_press_toolkit = true WHERE name = 'bench';
INSERT INTO users (email, password, role, active, created_at, updated_at)
SELECT 'c' || g || '@seed.test', u.password, 'customer', true, now(), now()
FROM generate_series(2, CAST(:c AS int)) g, (SELECT password FROM users WHERE role = 'admin' ORDER BY id LIMIT 1) u
ON CONFLICT (email) DO NOTHING;
INSERT INTO customers (id, user_id, reseller_id, first_name, last_name, email, active,
                       created_at, updated_at)
SELECT g, u.id, CASE WHEN g % 100 = 1 THEN 1 END, 'First' || g, 'Last' || g,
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
SELECT setval(pg_get_serial_sequence(t, 'id'), CAST(:n AS int)) FROM unnest(ARRAY['subscriptions', 'sites',
  'domains', 'mailboxes', 'cert_registry', 'databases', 'wordpress_installations', 'backup_jobs',
  'uptime_monitors', 'import_sessions']) t;
SELECT setval(pg_get_serial_sequence('backup_schedules', 'id'), CAST(:c AS int));
SELECT setval(pg_get_serial_sequence('customers', 'id'), CAST(:c AS int));
