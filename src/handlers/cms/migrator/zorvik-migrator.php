<?php
/**
 * Plugin Name:       zorvik Migrator
 * Description:       Packages this site (files and database) for an import into the zorvik panel, without FTP or SSH. Remove it once the migration is done. (Verpackt diese Website (Dateien und Datenbank) für den Import in das zorvik-Panel, ohne FTP oder SSH. Nach der Migration bitte entfernen.)
 * Version:           1.1.0
 * Author:            zorvik
 * License:           GPL-2.0-or-later
 * License URI:       https://www.gnu.org/licenses/gpl-2.0.html
 * Text Domain:       zorvik-migrator
 * Requires at least: 5.0
 * Requires PHP:      7.2
 */

if (!defined('ABSPATH')) {
	exit;
}

define('ZORVIK_MIGRATOR_VERSION', '1.1.0');

const ZORVIK_MIGRATOR_OPT_SECRET = 'zorvik_migrator_secret';
const ZORVIK_MIGRATOR_OPT_PANEL = 'zorvik_migrator_panel_url';
const ZORVIK_MIGRATOR_OPT_JOB = 'zorvik_migrator_job_id';
const ZORVIK_MIGRATOR_BATCH = 500;

/** Paths that never enter a package: caches, logs, other tools' archives. */
function zorvik_migrator_excluded_fragments()
{
	return array(
		'/wp-content/cache/',
		'/wp-content/uploads/cache/',
		'/wp-content/ai1wm-backups/',
		'/wp-content/updraft/',
		'/wp-content/backups-dup-lite/',
		'/wp-content/uploads/backwpup',
		'/wp-content/uploads/backup/',
		'/wp-content/uploads/snapshots/',
		'/wp-content/uploads/wp-migrate-db/',
		'/wp-content/wflogs/',
		'/wp-content/et-cache/',
		'/wp-content/w3tc-cache/',
		'/wp-content/zorvik-migrator-tmp/',
		'/.git/',
	);
}

function zorvik_migrator_is_excluded($path)
{
	$path = str_replace('\\', '/', $path);
	foreach (zorvik_migrator_excluded_fragments() as $fragment) {
		if (strpos($path, $fragment) !== false) {
			return true;
		}
	}
	return false;
}

function zorvik_migrator_german()
{
	return strpos((string) get_locale(), 'de') === 0;
}

/** The German text on a German site, else the English one. */
function zorvik_migrator_t($de, $en)
{
	return zorvik_migrator_german() ? $de : $en;
}

function zorvik_migrator_json($status, $data)
{
	status_header($status);
	header('Content-Type: application/json');
	echo wp_json_encode($data);
	exit;
}

/** Letters and digits from the system's cryptographic random source. */
function zorvik_migrator_random($n)
{
	$alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
	$out = '';
	foreach (str_split(random_bytes($n)) as $byte) {
		$out .= $alphabet[ord($byte) % 36];
	}
	return $out;
}

// --- authentication ---------------------------------------------------------

function zorvik_migrator_request_token()
{
	$header = '';
	if (!empty($_SERVER['HTTP_AUTHORIZATION'])) {
		$header = $_SERVER['HTTP_AUTHORIZATION'];
	} elseif (!empty($_SERVER['REDIRECT_HTTP_AUTHORIZATION'])) {
		$header = $_SERVER['REDIRECT_HTTP_AUTHORIZATION'];
	} elseif (function_exists('getallheaders')) {
		foreach ((array) getallheaders() as $name => $value) {
			if (strtolower($name) === 'authorization') {
				$header = $value;
				break;
			}
		}
	}
	if (is_string($header) && stripos($header, 'Bearer ') === 0) {
		return trim(substr($header, 7));
	}
	// Proxies that drop the header still pass the query.
	if (isset($_GET['token']) && is_string($_GET['token'])) {
		return wp_unslash($_GET['token']);
	}
	return '';
}

function zorvik_migrator_authorized()
{
	$stored = (string) get_option(ZORVIK_MIGRATOR_OPT_SECRET, '');
	$token = zorvik_migrator_request_token();
	if ($stored === '' || !is_string($token) || $token === '') {
		return false;
	}
	return hash_equals($stored, hash('sha256', $token));
}

// --- the endpoint -----------------------------------------------------------

add_action('init', 'zorvik_migrator_endpoint', 1);

function zorvik_migrator_endpoint()
{
	if (!isset($_GET['zorvik_migrate'])) {
		return;
	}
	$action = sanitize_key(wp_unslash($_GET['zorvik_migrate']));
	if (!zorvik_migrator_authorized()) {
		zorvik_migrator_json(401, array('error' => 'unauthorized'));
	}
	if ($action === 'info') {
		zorvik_migrator_json(200, zorvik_migrator_info());
	}
	if ($action === 'package') {
		zorvik_migrator_package();
	}
	zorvik_migrator_json(400, array('error' => 'unknown_action'));
}

function zorvik_migrator_root()
{
	return rtrim(str_replace('\\', '/', ABSPATH), '/');
}

function zorvik_migrator_info()
{
	global $wpdb;
	$db_bytes = 0;
	$status = $wpdb->get_results('SHOW TABLE STATUS', ARRAY_A);
	foreach ((array) $status as $row) {
		$db_bytes += (int) $row['Data_length'] + (int) $row['Index_length'];
	}
	return array(
		'plugin_version' => ZORVIK_MIGRATOR_VERSION,
		'site_url' => get_option('siteurl'),
		'home_url' => get_option('home'),
		'wp_version' => get_bloginfo('version'),
		'php_version' => PHP_VERSION,
		'db_prefix' => $wpdb->prefix,
		'db_bytes' => $db_bytes,
		'files_bytes' => zorvik_migrator_files_bytes(zorvik_migrator_root()),
		'multisite' => is_multisite(),
		'abspath' => ABSPATH,
	);
}

/**
 * Every entry below root, each directory before its contents; an excluded
 * directory is not entered, one whose fragment ends in "/" still listed.
 */
function zorvik_migrator_walk($root, $skip_dir = '')
{
	$dir = new RecursiveDirectoryIterator($root, FilesystemIterator::SKIP_DOTS | FilesystemIterator::UNIX_PATHS);
	$filter = new RecursiveCallbackFilterIterator($dir, function ($current) use ($skip_dir) {
		$path = str_replace('\\', '/', $current->getPathname());
		if ($skip_dir !== '' && ($path === $skip_dir || strpos($path, $skip_dir . '/') === 0)) {
			return false;
		}
		return !zorvik_migrator_is_excluded($path);
	});
	return new RecursiveIteratorIterator($filter, RecursiveIteratorIterator::SELF_FIRST);
}

function zorvik_migrator_files_bytes($root)
{
	$sum = 0;
	try {
		foreach (zorvik_migrator_walk($root) as $entry) {
			if ($entry->isFile()) {
				$sum += (int) $entry->getSize();
			}
		}
	} catch (Exception $e) {
		// What was counted until the failure stands.
	}
	return $sum;
}

// --- the package ------------------------------------------------------------

/** The system's temporary directory, else a closed one below wp-content. */
function zorvik_migrator_workdir()
{
	$tmp = rtrim(str_replace('\\', '/', sys_get_temp_dir()), '/');
	if ($tmp !== '' && is_dir($tmp) && is_writable($tmp)) {
		return $tmp;
	}
	$dir = rtrim(str_replace('\\', '/', WP_CONTENT_DIR), '/') . '/zorvik-migrator-tmp';
	if (!is_dir($dir)) {
		wp_mkdir_p($dir);
	}
	file_put_contents($dir . '/.htaccess', "Require all denied\nDeny from all\n");
	file_put_contents($dir . '/index.php', "<?php\n");
	return $dir;
}

/** A new file only this process's user may read; false when it exists. */
function zorvik_migrator_create($path)
{
	$fh = @fopen($path, 'xb');
	if ($fh === false) {
		return false;
	}
	@chmod($path, 0600);
	return $fh;
}

function zorvik_migrator_package()
{
	if (!class_exists('ZipArchive')) {
		zorvik_migrator_json(500, array('error' => 'ziparchive_missing'));
	}
	@set_time_limit(0);
	@ini_set('memory_limit', '512M');
	// Whatever ends the request, no copy of the site is left behind.
	$old_umask = umask(0077);
	$workdir = zorvik_migrator_workdir();
	$dump = $workdir . '/zorvik-db-' . zorvik_migrator_random(16) . '.sql';
	$archive = $workdir . '/zorvik-package-' . zorvik_migrator_random(12) . '.zip';
	register_shutdown_function(function () use ($dump, $archive) {
		if (file_exists($dump)) {
			@unlink($dump);
		}
		if (file_exists($archive)) {
			@unlink($archive);
		}
	});

	$fh = zorvik_migrator_create($dump);
	if ($fh === false || !zorvik_migrator_dump($fh)) {
		if ($fh !== false) {
			fclose($fh);
		}
		@unlink($dump);
		umask($old_umask);
		zorvik_migrator_json(500, array('error' => 'db_dump_failed'));
	}
	fclose($fh);

	$zip = new ZipArchive();
	if ($zip->open($archive, ZipArchive::CREATE | ZipArchive::OVERWRITE) !== true) {
		@unlink($dump);
		umask($old_umask);
		zorvik_migrator_json(500, array('error' => 'zip_open_failed'));
	}
	$root = zorvik_migrator_root();
	try {
		if (!$zip->addFile($dump, 'database.sql')) {
			throw new Exception('cannot add database.sql');
		}
		foreach (zorvik_migrator_walk($root, $workdir) as $entry) {
			$path = str_replace('\\', '/', $entry->getPathname());
			$relative = ltrim(substr($path, strlen($root)), '/');
			if ($relative === '') {
				continue;
			}
			if ($entry->isDir()) {
				$ok = $zip->addEmptyDir($relative);
			} else {
				$ok = $zip->addFile($path, $relative);
			}
			if (!$ok) {
				throw new Exception('cannot add ' . $relative);
			}
		}
	} catch (Exception $e) {
		$zip->close();
		@unlink($archive);
		@unlink($dump);
		umask($old_umask);
		zorvik_migrator_json(500, array('error' => 'zip_build_failed', 'detail' => $e->getMessage()));
	}
	$zip->close();
	@chmod($archive, 0600);
	umask($old_umask);
	@unlink($dump);
	if (!file_exists($archive)) {
		zorvik_migrator_json(500, array('error' => 'package_missing'));
	}

	while (ob_get_level() > 0) {
		ob_end_clean();
	}
	status_header(200);
	header('Content-Type: application/zip');
	header('Content-Disposition: attachment; filename="zorvik-package.zip"');
	header('Content-Length: ' . filesize($archive));
	header('X-Zorvik-Migrator: ' . ZORVIK_MIGRATOR_VERSION);
	$in = fopen($archive, 'rb');
	if ($in !== false) {
		while (!feof($in)) {
			echo fread($in, 1048576);
			flush();
		}
		fclose($in);
	}
	@unlink($archive);
	exit;
}

// --- the database dump ------------------------------------------------------

function zorvik_migrator_ident($name)
{
	return '`' . str_replace('`', '``', $name) . '`';
}

function zorvik_migrator_literal($value)
{
	if ($value === null) {
		return 'NULL';
	}
	$escaped = strtr((string) $value, array(
		'\\' => '\\\\',
		"'" => "\\'",
		"\n" => '\\n',
		"\r" => '\\r',
		"\0" => '\\0',
		"\x1a" => '\\Z',
	));
	return "'" . $escaped . "'";
}

/** The columns a dump writes: stored ones, in table order; generated ones are derived. */
function zorvik_migrator_columns($table)
{
	global $wpdb;
	$rows = $wpdb->get_results($wpdb->prepare(
		'SELECT COLUMN_NAME, EXTRA, COLUMN_KEY FROM information_schema.COLUMNS '
		. 'WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION',
		$table
	), ARRAY_A);
	$columns = array();
	foreach ((array) $rows as $row) {
		$extra = strtoupper((string) $row['EXTRA']);
		if (strpos($extra, 'GENERATED') !== false || in_array($extra, array('VIRTUAL', 'PERSISTENT', 'STORED'), true)) {
			continue;
		}
		$columns[] = $row['COLUMN_NAME'];
	}
	return $columns;
}

function zorvik_migrator_primary_key($table)
{
	global $wpdb;
	$rows = $wpdb->get_results($wpdb->prepare(
		'SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE '
		. "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s AND CONSTRAINT_NAME = 'PRIMARY' "
		. 'ORDER BY ORDINAL_POSITION',
		$table
	), ARRAY_A);
	$key = array();
	foreach ((array) $rows as $row) {
		$key[] = $row['COLUMN_NAME'];
	}
	return $key;
}

function zorvik_migrator_write($fh, $text)
{
	return fwrite($fh, $text) === strlen($text);
}

/**
 * The whole database as SQL: base tables only, each paged by its primary
 * key (rows neither lost nor repeated while the site is written to), all
 * inside one consistent snapshot for InnoDB tables.
 */
function zorvik_migrator_dump($fh)
{
	global $wpdb;
	if (!zorvik_migrator_write($fh, "-- zorvik Migrator SQL-Dump\nSET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n\n")) {
		return false;
	}
	$wpdb->query('SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ');
	$wpdb->query('START TRANSACTION WITH CONSISTENT SNAPSHOT');
	$ok = true;
	$tables = $wpdb->get_col("SHOW FULL TABLES WHERE Table_type = 'BASE TABLE'", 0);
	foreach ((array) $tables as $table) {
		if (!zorvik_migrator_dump_table($fh, $table)) {
			$ok = false;
			break;
		}
	}
	$wpdb->query('COMMIT');
	return $ok && zorvik_migrator_write($fh, "\nSET FOREIGN_KEY_CHECKS=1;\n");
}

function zorvik_migrator_dump_table($fh, $table)
{
	global $wpdb;
	$quoted = zorvik_migrator_ident($table);
	$create = $wpdb->get_row('SHOW CREATE TABLE ' . $quoted, ARRAY_N);
	if (empty($create) || empty($create[1])) {
		return true;
	}
	if (!zorvik_migrator_write($fh, "\nDROP TABLE IF EXISTS " . $quoted . ";\n" . $create[1] . ";\n")) {
		return false;
	}
	$columns = zorvik_migrator_columns($table);
	if (empty($columns)) {
		return true;
	}
	$list = implode(',', array_map('zorvik_migrator_ident', $columns));
	$prefix = 'INSERT INTO ' . $quoted . ' (' . $list . ') VALUES (';
	$key = zorvik_migrator_primary_key($table);
	$key_at = array();
	foreach ($key as $k) {
		$at = array_search($k, $columns, true);
		if ($at === false) {
			$key = array();  // a key over a generated column: page by all columns
			break;
		}
		$key_at[] = $at;
	}
	$select = 'SELECT ' . $list . ' FROM ' . $quoted;
	$last = null;
	$offset = 0;
	while (true) {
		if (!empty($key)) {
			$order = implode(',', array_map('zorvik_migrator_ident', $key));
			$where = '';
			if ($last !== null) {
				$where = ' WHERE (' . $order . ') > (' . implode(',', array_map('zorvik_migrator_literal', $last)) . ')';
			}
			$sql = $select . $where . ' ORDER BY ' . $order . ' LIMIT ' . ZORVIK_MIGRATOR_BATCH;
		} else {
			$sql = $select . ' ORDER BY ' . $list . ' LIMIT ' . ZORVIK_MIGRATOR_BATCH . ' OFFSET ' . $offset;
		}
		$rows = $wpdb->get_results($sql, ARRAY_N);
		if ($wpdb->last_error !== '') {
			return false;
		}
		if (empty($rows)) {
			return true;
		}
		foreach ($rows as $row) {
			if (!zorvik_migrator_write($fh, $prefix . implode(',', array_map('zorvik_migrator_literal', $row)) . ");\n")) {
				return false;
			}
		}
		$tail = end($rows);
		$last = array();
		foreach ($key_at as $at) {
			$last[] = $tail[$at];
		}
		$offset += count($rows);
	}
}

// --- pairing ----------------------------------------------------------------

/** base64url with or without "=", decoded strictly; false when it is none. */
function zorvik_migrator_decode_code($code)
{
	$b64 = strtr($code, '-_', '+/');
	$pad = strlen($b64) % 4;
	if ($pad > 0) {
		$b64 .= str_repeat('=', 4 - $pad);
	}
	return base64_decode($b64, true);
}

/**
 * Stores the pairing of a code and tells the panel; the notice to show as
 * array(type, text), type "success", "info" or "error".
 */
function zorvik_migrator_pair($code)
{
	$raw = zorvik_migrator_decode_code(trim((string) $code));
	if ($raw === false || $raw === '') {
		return array('error', zorvik_migrator_t('Pairing-Code ungültig (nicht dekodierbar).', 'Pairing code invalid (cannot be decoded).'));
	}
	$data = json_decode($raw, true);
	if (!is_array($data) || empty($data['panel']) || empty($data['secret']) || !isset($data['job'])) {
		return array('error', zorvik_migrator_t('Pairing-Code unvollständig.', 'Pairing code incomplete.'));
	}
	$panel = esc_url_raw((string) $data['panel']);
	if (strpos($panel, 'https://') !== 0) {
		return array('error', zorvik_migrator_t('Pairing-Code enthält keine gültige HTTPS-Panel-Adresse.', 'Pairing code does not contain a valid HTTPS panel address.'));
	}
	$secret = (string) $data['secret'];
	$job = (string) $data['job'];
	update_option(ZORVIK_MIGRATOR_OPT_SECRET, hash('sha256', $secret), false);
	update_option(ZORVIK_MIGRATOR_OPT_PANEL, $panel, false);
	update_option(ZORVIK_MIGRATOR_OPT_JOB, $job, false);

	$response = wp_remote_post(rtrim($panel, '/') . '/api/v1/wp-import/source-ready', array(
		'headers' => array('Content-Type' => 'application/json'),
		'body' => wp_json_encode(array(
			'job' => (int) $data['job'],
			'source_url' => trailingslashit(home_url()),
			'secret' => $secret,
		)),
		'timeout' => 20,
	));
	$hint = zorvik_migrator_t(
		'Gekoppelt. Wechseln Sie jetzt ins Panel, tragen Sie dort die Adresse dieser Website als Quell-URL ein und klicken Sie auf „Jetzt importieren“.',
		'Paired. Now switch to the panel, enter the address of this website there as source URL and click "Jetzt importieren" (Import now).'
	);
	$reached = !is_wp_error($response) && (int) wp_remote_retrieve_response_code($response) < 300;
	return array($reached ? 'success' : 'info', $hint);
}

function zorvik_migrator_unpair()
{
	delete_option(ZORVIK_MIGRATOR_OPT_SECRET);
	delete_option(ZORVIK_MIGRATOR_OPT_PANEL);
	delete_option(ZORVIK_MIGRATOR_OPT_JOB);
	return array('success', zorvik_migrator_t('Kopplung entfernt.', 'Pairing removed.'));
}

// --- the admin page ---------------------------------------------------------

add_action('admin_menu', function () {
	add_management_page('zorvik Migrator', 'zorvik Migrator', 'manage_options', 'zorvik-migrator', 'zorvik_migrator_page');
});

function zorvik_migrator_page()
{
	if (!current_user_can('manage_options')) {
		return;
	}
	$notice = null;
	if ($_SERVER['REQUEST_METHOD'] === 'POST') {
		check_admin_referer('zorvik_migrator_pair');
		if (isset($_POST['zorvik_migrator_pair'])) {
			$code = isset($_POST['pairing_code']) ? wp_unslash($_POST['pairing_code']) : '';
			$notice = zorvik_migrator_pair(is_string($code) ? $code : '');
		} elseif (isset($_POST['zorvik_migrator_unpair'])) {
			$notice = zorvik_migrator_unpair();
		}
	}
	$panel = (string) get_option(ZORVIK_MIGRATOR_OPT_PANEL, '');
	$paired = (string) get_option(ZORVIK_MIGRATOR_OPT_SECRET, '') !== '';
	echo '<div class="wrap"><h1>zorvik Migrator</h1>';
	echo '<p>' . esc_html(zorvik_migrator_t(
		'Dieses Plugin verpackt die komplette Website (Dateien und Datenbank), damit das zorvik-Panel sie ohne FTP oder SSH importieren kann.',
		'This plugin packages the complete website (files and database) so that the zorvik panel can import it without FTP or SSH.'
	)) . '</p><ol>';
	echo '<li>' . esc_html(zorvik_migrator_t('Im Panel den WordPress-Import öffnen und die Adresse dieser Website eintragen.', 'Open the WordPress import in the panel and enter the address of this website.')) . '</li>';
	echo '<li>' . esc_html(zorvik_migrator_t('Den dort angezeigten Pairing-Code kopieren und unten einfügen.', 'Copy the pairing code shown there and paste it below.')) . '</li>';
	echo '<li>' . esc_html(zorvik_migrator_t('Nach der Kopplung holt das Panel die Migration selbst ab.', 'Once paired, the panel pulls the migration by itself.')) . '</li>';
	echo '</ol>';
	if ($notice !== null) {
		printf('<div class="notice notice-%s"><p>%s</p></div>', esc_attr($notice[0]), esc_html($notice[1]));
	}
	echo '<form method="post">';
	wp_nonce_field('zorvik_migrator_pair');
	if ($paired) {
		echo '<div class="notice notice-info inline"><p>' . esc_html(sprintf(zorvik_migrator_t(
			'Gekoppelt mit %s. Tragen Sie im Panel die Adresse dieser Website als Quell-URL ein und starten Sie den Import.',
			'Paired with %s. Enter the address of this website as source URL in the panel and start the import.'
		), $panel)) . '</p></div>';
		echo '<p><button type="submit" class="button" name="zorvik_migrator_unpair" value="1">' . esc_html(zorvik_migrator_t('Kopplung entfernen', 'Remove pairing')) . '</button></p>';
	} else {
		echo '<p><label for="zorvik-pairing-code">' . esc_html(zorvik_migrator_t('Pairing-Code', 'Pairing code')) . '</label><br>';
		echo '<textarea id="zorvik-pairing-code" name="pairing_code" rows="3" cols="70" placeholder="' . esc_attr(zorvik_migrator_t('Aus dem zorvik-Panel einfügen…', 'Paste from the zorvik panel…')) . '"></textarea></p>';
		echo '<p><button type="submit" class="button button-primary" name="zorvik_migrator_pair" value="1">' . esc_html(zorvik_migrator_t('Koppeln & Migration freigeben', 'Pair & allow migration')) . '</button></p>';
	}
	echo '</form>';
	echo '<p>' . esc_html(zorvik_migrator_t(
		'Nach der Migration kann das Plugin gefahrlos deaktiviert und gelöscht werden.',
		'After the migration the plugin can be deactivated and deleted safely.'
	)) . '</p></div>';
}
