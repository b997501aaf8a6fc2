table zavovez_users
CREATE TABLE zavovez_users (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	username VARCHAR(100) NOT NULL,
	password_hash VARCHAR(255) NOT NULL,
	full_name_encrypted TEXT NOT NULL,
	email_encrypted TEXT,
	keycloak_sub VARCHAR(255),
	auth_provider VARCHAR(32) NOT NULL,
	role VARCHAR(50) NOT NULL,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL
);
index ix_zavovez_users_id
CREATE INDEX ix_zavovez_users_id ON zavovez_users (id);
index ix_zavovez_users_username
CREATE UNIQUE INDEX ix_zavovez_users_username ON zavovez_users (username);
index ix_zavovez_users_keycloak_sub
CREATE UNIQUE INDEX ix_zavovez_users_keycloak_sub ON zavovez_users (keycloak_sub);
table zavovez_text_templates
CREATE TABLE zavovez_text_templates (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	body_encrypted TEXT NOT NULL,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_text_templates_id
CREATE INDEX ix_zavovez_text_templates_id ON zavovez_text_templates (id);
table zavovez_pdf_settings
CREATE TABLE zavovez_pdf_settings (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	logo_filename_encrypted TEXT,
	logo_mime_encrypted TEXT,
	logo_data_encrypted TEXT,
	logo_position VARCHAR(32) NOT NULL,
	logo_width_mm_encrypted TEXT,
	font_family VARCHAR(64) NOT NULL,
	custom_font_filename_encrypted TEXT,
	custom_font_data_encrypted TEXT,
	title_size_encrypted TEXT,
	heading_size_encrypted TEXT,
	body_size_encrypted TEXT,
	table_size_encrypted TEXT,
	document_options_encrypted TEXT,
	quote_template_id INTEGER,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	UNIQUE (owner_id),
	FOREIGN KEY(quote_template_id) REFERENCES zavovez_text_templates (id) ON DELETE SET NULL
);
index ix_zavovez_pdf_settings_id
CREATE INDEX ix_zavovez_pdf_settings_id ON zavovez_pdf_settings (id);
table zavovez_calculation_categories
CREATE TABLE zavovez_calculation_categories (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	name_index TEXT,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_categories_id
CREATE INDEX ix_zavovez_calculation_categories_id ON zavovez_calculation_categories (id);
table zavovez_calculation_subcategories
CREATE TABLE zavovez_calculation_subcategories (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	category_encrypted TEXT NOT NULL,
	name_encrypted TEXT NOT NULL,
	category_index TEXT,
	name_index TEXT,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_subcategories_id
CREATE INDEX ix_zavovez_calculation_subcategories_id ON zavovez_calculation_subcategories (id);
table zavovez_calculation_subparameter_presets
CREATE TABLE zavovez_calculation_subparameter_presets (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	value_encrypted TEXT NOT NULL,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_subparameter_presets_id
CREATE INDEX ix_zavovez_calculation_subparameter_presets_id ON zavovez_calculation_subparameter_presets (id);
index ix_zavovez_calculation_subparameter_presets_owner_id
CREATE INDEX ix_zavovez_calculation_subparameter_presets_owner_id ON zavovez_calculation_subparameter_presets (owner_id);
table zavovez_description_parameters
CREATE TABLE zavovez_description_parameters (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	default_value_encrypted TEXT,
	default_elements_encrypted TEXT,
	name_index TEXT,
	sort_order INTEGER NOT NULL,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_description_parameters_id
CREATE INDEX ix_zavovez_description_parameters_id ON zavovez_description_parameters (id);
index ix_zavovez_description_parameters_owner_id
CREATE INDEX ix_zavovez_description_parameters_owner_id ON zavovez_description_parameters (owner_id);
index ix_zavovez_description_parameters_name_index
CREATE INDEX ix_zavovez_description_parameters_name_index ON zavovez_description_parameters (name_index);
index ix_zavovez_description_parameters_sort_order
CREATE INDEX ix_zavovez_description_parameters_sort_order ON zavovez_description_parameters (sort_order);
table zavovez_calculation_parameters
CREATE TABLE zavovez_calculation_parameters (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	type_encrypted TEXT NOT NULL,
	category_encrypted TEXT,
	name_index TEXT,
	category_index TEXT,
	type_index TEXT,
	search_index TEXT,
	search_index_version INTEGER NOT NULL,
	category_label TEXT,
	type_label TEXT,
	unit_label_encrypted TEXT NOT NULL,
	value_label_encrypted TEXT NOT NULL,
	curve_method_encrypted TEXT,
	calculation_mode_encrypted TEXT,
	decimal_places_encrypted TEXT,
	calculation_unit_encrypted TEXT,
	count_partial_unit_encrypted TEXT,
	formula_type_encrypted TEXT,
	formula_config_encrypted TEXT,
	subparameters_encrypted TEXT,
	parameter_role VARCHAR(24) NOT NULL,
	information_value_encrypted TEXT,
	linked_parameter_id INTEGER,
	color VARCHAR(16) NOT NULL,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_parameters_id
CREATE INDEX ix_zavovez_calculation_parameters_id ON zavovez_calculation_parameters (id);
table zavovez_curve_points
CREATE TABLE zavovez_curve_points (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	parameter_id INTEGER NOT NULL,
	x_encrypted TEXT NOT NULL,
	y_encrypted TEXT NOT NULL,
	note_encrypted TEXT,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(parameter_id) REFERENCES zavovez_calculation_parameters (id) ON DELETE CASCADE
);
index ix_zavovez_curve_points_id
CREATE INDEX ix_zavovez_curve_points_id ON zavovez_curve_points (id);
table zavovez_calculation_products
CREATE TABLE zavovez_calculation_products (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	item_number_encrypted TEXT,
	description_encrypted TEXT,
	unit_label_encrypted TEXT,
	name_index TEXT,
	item_number_index TEXT,
	search_index TEXT,
	price_source_encrypted TEXT,
	tier_prices_encrypted TEXT,
	base_quantity_encrypted TEXT,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_products_id
CREATE INDEX ix_zavovez_calculation_products_id ON zavovez_calculation_products (id);
table zavovez_calculation_product_parameters
CREATE TABLE zavovez_calculation_product_parameters (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	product_id INTEGER NOT NULL,
	parameter_id INTEGER NOT NULL,
	quantity_factor_encrypted TEXT,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	FOREIGN KEY(product_id) REFERENCES zavovez_calculation_products (id) ON DELETE CASCADE,
	FOREIGN KEY(parameter_id) REFERENCES zavovez_calculation_parameters (id) ON DELETE CASCADE
);
index ix_zavovez_calculation_product_parameters_id
CREATE INDEX ix_zavovez_calculation_product_parameters_id ON zavovez_calculation_product_parameters (id);
table zavovez_customers
CREATE TABLE zavovez_customers (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	address_encrypted TEXT,
	contact_encrypted TEXT,
	email_encrypted TEXT,
	phone_encrypted TEXT,
	notes_encrypted TEXT,
	is_active BOOLEAN NOT NULL,
	name_key VARCHAR(64),
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_customers_id
CREATE INDEX ix_zavovez_customers_id ON zavovez_customers (id);
table zavovez_quotes
CREATE TABLE zavovez_quotes (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	customer_id INTEGER,
	number VARCHAR(32) NOT NULL,
	customer_encrypted TEXT NOT NULL,
	title_encrypted TEXT NOT NULL,
	quantity_encrypted TEXT NOT NULL,
	currency_encrypted TEXT NOT NULL,
	items_encrypted TEXT NOT NULL,
	total_encrypted TEXT NOT NULL,
	status_encrypted TEXT NOT NULL,
	details_encrypted TEXT,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	FOREIGN KEY(customer_id) REFERENCES zavovez_customers (id) ON DELETE SET NULL
);
index ix_zavovez_quotes_id
CREATE INDEX ix_zavovez_quotes_id ON zavovez_quotes (id);
index ix_zavovez_quotes_number
CREATE INDEX ix_zavovez_quotes_number ON zavovez_quotes (number);
table zavovez_delivery_notes
CREATE TABLE zavovez_delivery_notes (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	quote_id INTEGER,
	number VARCHAR(32) NOT NULL,
	customer_encrypted TEXT NOT NULL,
	title_encrypted TEXT NOT NULL,
	details_encrypted TEXT NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	FOREIGN KEY(quote_id) REFERENCES zavovez_quotes (id) ON DELETE SET NULL
);
index ix_zavovez_delivery_notes_id
CREATE INDEX ix_zavovez_delivery_notes_id ON zavovez_delivery_notes (id);
index ix_zavovez_delivery_notes_number
CREATE INDEX ix_zavovez_delivery_notes_number ON zavovez_delivery_notes (number);
table zavovez_invoices
CREATE TABLE zavovez_invoices (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	quote_id INTEGER,
	delivery_note_id INTEGER,
	customer_id INTEGER,
	number VARCHAR(32) NOT NULL,
	customer_encrypted TEXT NOT NULL,
	title_encrypted TEXT NOT NULL,
	status_encrypted TEXT NOT NULL,
	total_encrypted TEXT,
	currency_encrypted TEXT,
	details_encrypted TEXT,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	FOREIGN KEY(quote_id) REFERENCES zavovez_quotes (id) ON DELETE SET NULL,
	FOREIGN KEY(delivery_note_id) REFERENCES zavovez_delivery_notes (id) ON DELETE SET NULL,
	FOREIGN KEY(customer_id) REFERENCES zavovez_customers (id) ON DELETE SET NULL
);
index ix_zavovez_invoices_id
CREATE INDEX ix_zavovez_invoices_id ON zavovez_invoices (id);
index ix_zavovez_invoices_number
CREATE INDEX ix_zavovez_invoices_number ON zavovez_invoices (number);
table zavovez_work_orders
CREATE TABLE zavovez_work_orders (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	quote_id INTEGER,
	customer_id INTEGER,
	number VARCHAR(32) NOT NULL,
	customer_encrypted TEXT NOT NULL,
	title_encrypted TEXT NOT NULL,
	status_encrypted TEXT NOT NULL,
	details_encrypted TEXT,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE,
	FOREIGN KEY(quote_id) REFERENCES zavovez_quotes (id) ON DELETE SET NULL,
	FOREIGN KEY(customer_id) REFERENCES zavovez_customers (id) ON DELETE SET NULL
);
index ix_zavovez_work_orders_id
CREATE INDEX ix_zavovez_work_orders_id ON zavovez_work_orders (id);
index ix_zavovez_work_orders_number
CREATE INDEX ix_zavovez_work_orders_number ON zavovez_work_orders (number);
table zavovez_document_presets
CREATE TABLE zavovez_document_presets (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	name_encrypted TEXT NOT NULL,
	options_encrypted TEXT,
	is_active BOOLEAN NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_document_presets_id
CREATE INDEX ix_zavovez_document_presets_id ON zavovez_document_presets (id);
table zavovez_pricing_history
CREATE TABLE zavovez_pricing_history (
	id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
	owner_id INTEGER NOT NULL,
	label_encrypted TEXT NOT NULL,
	source_encrypted TEXT,
	snapshot_encrypted TEXT NOT NULL,
	created_at DATETIME NOT NULL,
	FOREIGN KEY(owner_id) REFERENCES zavovez_users (id) ON DELETE CASCADE
);
index ix_zavovez_pricing_history_id
CREATE INDEX ix_zavovez_pricing_history_id ON zavovez_pricing_history (id);
index ix_zavovez_parameters_owner_active_category_index
CREATE INDEX ix_zavovez_parameters_owner_active_category_index ON zavovez_calculation_parameters (owner_id, is_active, category_index);
index ix_zavovez_parameters_owner_active_type_index
CREATE INDEX ix_zavovez_parameters_owner_active_type_index ON zavovez_calculation_parameters (owner_id, is_active, type_index);
index ix_zavovez_parameters_owner_active_name_index
CREATE INDEX ix_zavovez_parameters_owner_active_name_index ON zavovez_calculation_parameters (owner_id, is_active, name_index);
index ix_zavovez_parameters_owner_active_created_id
CREATE INDEX ix_zavovez_parameters_owner_active_created_id ON zavovez_calculation_parameters (owner_id, is_active, created_at DESC, id DESC);
index ix_zavovez_points_parameter_id
CREATE INDEX ix_zavovez_points_parameter_id ON zavovez_curve_points (parameter_id);
index ix_zavovez_products_owner_active_name_created
CREATE INDEX ix_zavovez_products_owner_active_name_created ON zavovez_calculation_products (owner_id, is_active, name_index, created_at DESC);
index ix_zavovez_customers_owner_id
CREATE INDEX ix_zavovez_customers_owner_id ON zavovez_customers (owner_id);
index ix_zavovez_calculation_categories_owner_id
CREATE INDEX ix_zavovez_calculation_categories_owner_id ON zavovez_calculation_categories (owner_id);
index ix_zavovez_categories_owner_name_index
CREATE INDEX ix_zavovez_categories_owner_name_index ON zavovez_calculation_categories (owner_id, name_index);
index ix_zavovez_calculation_subcategories_owner_id
CREATE INDEX ix_zavovez_calculation_subcategories_owner_id ON zavovez_calculation_subcategories (owner_id);
index ix_zavovez_subcategories_owner_category_index
CREATE INDEX ix_zavovez_subcategories_owner_category_index ON zavovez_calculation_subcategories (owner_id, category_index);
index ix_zavovez_document_presets_owner_id
CREATE INDEX ix_zavovez_document_presets_owner_id ON zavovez_document_presets (owner_id);
index ix_zavovez_calculation_products_owner_id
CREATE INDEX ix_zavovez_calculation_products_owner_id ON zavovez_calculation_products (owner_id);
index ix_zavovez_products_owner_active_name_index
CREATE INDEX ix_zavovez_products_owner_active_name_index ON zavovez_calculation_products (owner_id, is_active, name_index);
index ix_zavovez_products_owner_active_item_number_index
CREATE INDEX ix_zavovez_products_owner_active_item_number_index ON zavovez_calculation_products (owner_id, is_active, item_number_index);
index ix_zavovez_calculation_product_parameters_owner_id
CREATE INDEX ix_zavovez_calculation_product_parameters_owner_id ON zavovez_calculation_product_parameters (owner_id);
index ix_zavovez_work_orders_owner_id
CREATE INDEX ix_zavovez_work_orders_owner_id ON zavovez_work_orders (owner_id);
index ix_zavovez_invoices_owner_id
CREATE INDEX ix_zavovez_invoices_owner_id ON zavovez_invoices (owner_id);
index ix_zavovez_pricing_history_owner_id
CREATE INDEX ix_zavovez_pricing_history_owner_id ON zavovez_pricing_history (owner_id);
index ix_zavovez_quotes_owner_number
CREATE UNIQUE INDEX ix_zavovez_quotes_owner_number ON zavovez_quotes (owner_id, number);
index ix_zavovez_invoices_owner_number
CREATE UNIQUE INDEX ix_zavovez_invoices_owner_number ON zavovez_invoices (owner_id, number);
index ix_zavovez_delivery_notes_owner_number
CREATE UNIQUE INDEX ix_zavovez_delivery_notes_owner_number ON zavovez_delivery_notes (owner_id, number);
index ix_zavovez_work_orders_owner_number
CREATE UNIQUE INDEX ix_zavovez_work_orders_owner_number ON zavovez_work_orders (owner_id, number);
index ix_zavovez_customers_owner_name_key
CREATE INDEX ix_zavovez_customers_owner_name_key ON zavovez_customers (owner_id, name_key, is_active, created_at DESC, id DESC);
index ix_list_quotes_owner_created
CREATE INDEX ix_list_quotes_owner_created ON zavovez_quotes (owner_id, created_at DESC, id DESC);
index ix_list_invoices_owner_created
CREATE INDEX ix_list_invoices_owner_created ON zavovez_invoices (owner_id, created_at DESC, id DESC);
index ix_list_work_orders_owner_created
CREATE INDEX ix_list_work_orders_owner_created ON zavovez_work_orders (owner_id, created_at DESC, id DESC);
index ix_list_delivery_notes_owner_created
CREATE INDEX ix_list_delivery_notes_owner_created ON zavovez_delivery_notes (owner_id, created_at DESC, id DESC);
index ix_list_quotes_owner_customer_created
CREATE INDEX ix_list_quotes_owner_customer_created ON zavovez_quotes (owner_id, customer_id, created_at DESC, id DESC);
index ix_list_invoices_owner_customer_created
CREATE INDEX ix_list_invoices_owner_customer_created ON zavovez_invoices (owner_id, customer_id, created_at DESC, id DESC);
index ix_list_work_orders_owner_customer_created
CREATE INDEX ix_list_work_orders_owner_customer_created ON zavovez_work_orders (owner_id, customer_id, created_at DESC, id DESC);
index ix_list_work_orders_owner_quote
CREATE INDEX ix_list_work_orders_owner_quote ON zavovez_work_orders (owner_id, quote_id, id);
index ix_list_quotes_owner_number_rest
CREATE INDEX ix_list_quotes_owner_number_rest ON zavovez_quotes (owner_id, SUBSTR(number, 1, 9), LENGTH(LTRIM(SUBSTR(number, 10), '0')), LTRIM(SUBSTR(number, 10), '0'));
index ix_list_work_orders_owner_number_rest
CREATE INDEX ix_list_work_orders_owner_number_rest ON zavovez_work_orders (owner_id, SUBSTR(number, 1, 9), LENGTH(LTRIM(SUBSTR(number, 10), '0')), LTRIM(SUBSTR(number, 10), '0'));
index ix_list_invoices_owner_number_rest
CREATE INDEX ix_list_invoices_owner_number_rest ON zavovez_invoices (owner_id, SUBSTR(number, 1, 8), LENGTH(LTRIM(SUBSTR(number, 9), '0')), LTRIM(SUBSTR(number, 9), '0'));
index ix_list_delivery_notes_owner_number_rest
CREATE INDEX ix_list_delivery_notes_owner_number_rest ON zavovez_delivery_notes (owner_id, SUBSTR(number, 1, 8), LENGTH(LTRIM(SUBSTR(number, 9), '0')), LTRIM(SUBSTR(number, 9), '0'));
index ix_list_customers_owner_active_created
CREATE INDEX ix_list_customers_owner_active_created ON zavovez_customers (owner_id, is_active, created_at DESC, id DESC);
index ix_list_document_presets_owner_active_created
CREATE INDEX ix_list_document_presets_owner_active_created ON zavovez_document_presets (owner_id, is_active, created_at DESC, id DESC);
index ix_list_subparameter_presets_owner_active_created
CREATE INDEX ix_list_subparameter_presets_owner_active_created ON zavovez_calculation_subparameter_presets (owner_id, is_active, created_at DESC, id DESC);
index ix_list_categories_owner_active_created
CREATE INDEX ix_list_categories_owner_active_created ON zavovez_calculation_categories (owner_id, is_active, created_at, id);
index ix_list_subcategories_owner_active_created
CREATE INDEX ix_list_subcategories_owner_active_created ON zavovez_calculation_subcategories (owner_id, is_active, created_at, id);
index ix_list_categories_owner_active_key
CREATE INDEX ix_list_categories_owner_active_key ON zavovez_calculation_categories (owner_id, is_active, name_index, id);
index ix_list_subcategories_owner_active_key
CREATE INDEX ix_list_subcategories_owner_active_key ON zavovez_calculation_subcategories (owner_id, is_active, category_index, name_index, id);
index ix_list_parameters_owner_id
CREATE INDEX ix_list_parameters_owner_id ON zavovez_calculation_parameters (owner_id, id);
index ix_list_parameters_owner_active_id
CREATE INDEX ix_list_parameters_owner_active_id ON zavovez_calculation_parameters (owner_id, is_active, id);
index ix_list_pdf_settings_owner_id
CREATE INDEX ix_list_pdf_settings_owner_id ON zavovez_pdf_settings (owner_id, id);
index ix_list_categories_owner_id
CREATE INDEX ix_list_categories_owner_id ON zavovez_calculation_categories (owner_id, id);
index ix_list_subcategories_owner_id
CREATE INDEX ix_list_subcategories_owner_id ON zavovez_calculation_subcategories (owner_id, id);
index ix_list_products_owner_id
CREATE INDEX ix_list_products_owner_id ON zavovez_calculation_products (owner_id, id);
index ix_list_descriptions_owner_active_order
CREATE INDEX ix_list_descriptions_owner_active_order ON zavovez_description_parameters (owner_id, is_active, sort_order, id);
index ix_list_products_owner_active_name_created
CREATE INDEX ix_list_products_owner_active_name_created ON zavovez_calculation_products (owner_id, is_active, name_index, created_at DESC, id DESC);
index ix_list_text_templates_owner_active_created
CREATE INDEX ix_list_text_templates_owner_active_created ON zavovez_text_templates (owner_id, is_active, created_at DESC, id DESC);
index ix_list_pricing_history_owner_created
CREATE INDEX ix_list_pricing_history_owner_created ON zavovez_pricing_history (owner_id, created_at DESC, id DESC);
table zavovez_change_numbers
CREATE TABLE zavovez_change_numbers (
	owner_id INTEGER NOT NULL PRIMARY KEY,
	change_number INTEGER NOT NULL
);
table zavovez_history_change_numbers
CREATE TABLE zavovez_history_change_numbers (
	history_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	change_number INTEGER NOT NULL
);
index ix_zavovez_history_change_numbers_owner
CREATE INDEX ix_zavovez_history_change_numbers_owner ON zavovez_history_change_numbers (owner_id, change_number);
table zavovez_calculation_categories_versions
CREATE TABLE zavovez_calculation_categories_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	name_index TEXT,
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_calculation_categories_versions_owner
CREATE INDEX ix_zavovez_calculation_categories_versions_owner ON zavovez_calculation_categories_versions (version_owner, valid_to);
index ix_zavovez_calculation_categories_versions_record
CREATE INDEX ix_zavovez_calculation_categories_versions_record ON zavovez_calculation_categories_versions (id, valid_to);
table zavovez_calculation_subcategories_versions
CREATE TABLE zavovez_calculation_subcategories_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	category_encrypted TEXT,
	name_encrypted TEXT,
	category_index TEXT,
	name_index TEXT,
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_calculation_subcategories_versions_owner
CREATE INDEX ix_zavovez_calculation_subcategories_versions_owner ON zavovez_calculation_subcategories_versions (version_owner, valid_to);
index ix_zavovez_calculation_subcategories_versions_record
CREATE INDEX ix_zavovez_calculation_subcategories_versions_record ON zavovez_calculation_subcategories_versions (id, valid_to);
table zavovez_calculation_parameters_versions
CREATE TABLE zavovez_calculation_parameters_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	type_encrypted TEXT,
	category_encrypted TEXT,
	name_index TEXT,
	category_index TEXT,
	type_index TEXT,
	search_index TEXT,
	search_index_version INTEGER,
	category_label TEXT,
	type_label TEXT,
	unit_label_encrypted TEXT,
	value_label_encrypted TEXT,
	curve_method_encrypted TEXT,
	calculation_mode_encrypted TEXT,
	decimal_places_encrypted TEXT,
	calculation_unit_encrypted TEXT,
	count_partial_unit_encrypted TEXT,
	formula_type_encrypted TEXT,
	formula_config_encrypted TEXT,
	subparameters_encrypted TEXT,
	parameter_role VARCHAR(24),
	information_value_encrypted TEXT,
	linked_parameter_id INTEGER,
	color VARCHAR(16),
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_calculation_parameters_versions_owner
CREATE INDEX ix_zavovez_calculation_parameters_versions_owner ON zavovez_calculation_parameters_versions (version_owner, valid_to);
index ix_zavovez_calculation_parameters_versions_record
CREATE INDEX ix_zavovez_calculation_parameters_versions_record ON zavovez_calculation_parameters_versions (id, valid_to);
table zavovez_curve_points_versions
CREATE TABLE zavovez_curve_points_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	parameter_id INTEGER,
	x_encrypted TEXT,
	y_encrypted TEXT,
	note_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_curve_points_versions_owner
CREATE INDEX ix_zavovez_curve_points_versions_owner ON zavovez_curve_points_versions (version_owner, valid_to);
index ix_zavovez_curve_points_versions_record
CREATE INDEX ix_zavovez_curve_points_versions_record ON zavovez_curve_points_versions (id, valid_to);
table zavovez_calculation_products_versions
CREATE TABLE zavovez_calculation_products_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	item_number_encrypted TEXT,
	description_encrypted TEXT,
	unit_label_encrypted TEXT,
	name_index TEXT,
	item_number_index TEXT,
	search_index TEXT,
	price_source_encrypted TEXT,
	tier_prices_encrypted TEXT,
	base_quantity_encrypted TEXT,
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_calculation_products_versions_owner
CREATE INDEX ix_zavovez_calculation_products_versions_owner ON zavovez_calculation_products_versions (version_owner, valid_to);
index ix_zavovez_calculation_products_versions_record
CREATE INDEX ix_zavovez_calculation_products_versions_record ON zavovez_calculation_products_versions (id, valid_to);
table zavovez_calculation_product_parameters_versions
CREATE TABLE zavovez_calculation_product_parameters_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	product_id INTEGER,
	parameter_id INTEGER,
	quantity_factor_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_calculation_product_parameters_versions_owner
CREATE INDEX ix_zavovez_calculation_product_parameters_versions_owner ON zavovez_calculation_product_parameters_versions (version_owner, valid_to);
index ix_zavovez_calculation_product_parameters_versions_record
CREATE INDEX ix_zavovez_calculation_product_parameters_versions_record ON zavovez_calculation_product_parameters_versions (id, valid_to);
table zavovez_customers_versions
CREATE TABLE zavovez_customers_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	address_encrypted TEXT,
	contact_encrypted TEXT,
	email_encrypted TEXT,
	phone_encrypted TEXT,
	notes_encrypted TEXT,
	is_active BOOLEAN,
	name_key VARCHAR(64),
	created_at DATETIME
);
index ix_zavovez_customers_versions_owner
CREATE INDEX ix_zavovez_customers_versions_owner ON zavovez_customers_versions (version_owner, valid_to);
index ix_zavovez_customers_versions_record
CREATE INDEX ix_zavovez_customers_versions_record ON zavovez_customers_versions (id, valid_to);
table zavovez_quotes_versions
CREATE TABLE zavovez_quotes_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	customer_id INTEGER,
	number VARCHAR(32),
	customer_encrypted TEXT,
	title_encrypted TEXT,
	quantity_encrypted TEXT,
	currency_encrypted TEXT,
	items_encrypted TEXT,
	total_encrypted TEXT,
	status_encrypted TEXT,
	details_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_quotes_versions_owner
CREATE INDEX ix_zavovez_quotes_versions_owner ON zavovez_quotes_versions (version_owner, valid_to);
index ix_zavovez_quotes_versions_record
CREATE INDEX ix_zavovez_quotes_versions_record ON zavovez_quotes_versions (id, valid_to);
table zavovez_delivery_notes_versions
CREATE TABLE zavovez_delivery_notes_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	quote_id INTEGER,
	number VARCHAR(32),
	customer_encrypted TEXT,
	title_encrypted TEXT,
	details_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_delivery_notes_versions_owner
CREATE INDEX ix_zavovez_delivery_notes_versions_owner ON zavovez_delivery_notes_versions (version_owner, valid_to);
index ix_zavovez_delivery_notes_versions_record
CREATE INDEX ix_zavovez_delivery_notes_versions_record ON zavovez_delivery_notes_versions (id, valid_to);
table zavovez_invoices_versions
CREATE TABLE zavovez_invoices_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	quote_id INTEGER,
	delivery_note_id INTEGER,
	customer_id INTEGER,
	number VARCHAR(32),
	customer_encrypted TEXT,
	title_encrypted TEXT,
	status_encrypted TEXT,
	total_encrypted TEXT,
	currency_encrypted TEXT,
	details_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_invoices_versions_owner
CREATE INDEX ix_zavovez_invoices_versions_owner ON zavovez_invoices_versions (version_owner, valid_to);
index ix_zavovez_invoices_versions_record
CREATE INDEX ix_zavovez_invoices_versions_record ON zavovez_invoices_versions (id, valid_to);
table zavovez_work_orders_versions
CREATE TABLE zavovez_work_orders_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	quote_id INTEGER,
	customer_id INTEGER,
	number VARCHAR(32),
	customer_encrypted TEXT,
	title_encrypted TEXT,
	status_encrypted TEXT,
	details_encrypted TEXT,
	created_at DATETIME
);
index ix_zavovez_work_orders_versions_owner
CREATE INDEX ix_zavovez_work_orders_versions_owner ON zavovez_work_orders_versions (version_owner, valid_to);
index ix_zavovez_work_orders_versions_record
CREATE INDEX ix_zavovez_work_orders_versions_record ON zavovez_work_orders_versions (id, valid_to);
table zavovez_document_presets_versions
CREATE TABLE zavovez_document_presets_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	options_encrypted TEXT,
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_document_presets_versions_owner
CREATE INDEX ix_zavovez_document_presets_versions_owner ON zavovez_document_presets_versions (version_owner, valid_to);
index ix_zavovez_document_presets_versions_record
CREATE INDEX ix_zavovez_document_presets_versions_record ON zavovez_document_presets_versions (id, valid_to);
table zavovez_text_templates_versions
CREATE TABLE zavovez_text_templates_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	name_encrypted TEXT,
	body_encrypted TEXT,
	is_active BOOLEAN,
	created_at DATETIME
);
index ix_zavovez_text_templates_versions_owner
CREATE INDEX ix_zavovez_text_templates_versions_owner ON zavovez_text_templates_versions (version_owner, valid_to);
index ix_zavovez_text_templates_versions_record
CREATE INDEX ix_zavovez_text_templates_versions_record ON zavovez_text_templates_versions (id, valid_to);
table zavovez_pdf_settings_versions
CREATE TABLE zavovez_pdf_settings_versions (
	version_id INTEGER NOT NULL PRIMARY KEY,
	version_owner INTEGER NOT NULL,
	valid_to INTEGER NOT NULL,
	row_absent BOOLEAN NOT NULL,
	id INTEGER,
	owner_id INTEGER,
	logo_filename_encrypted TEXT,
	logo_mime_encrypted TEXT,
	logo_data_encrypted TEXT,
	logo_position VARCHAR(32),
	logo_width_mm_encrypted TEXT,
	font_family VARCHAR(64),
	custom_font_filename_encrypted TEXT,
	custom_font_data_encrypted TEXT,
	title_size_encrypted TEXT,
	heading_size_encrypted TEXT,
	body_size_encrypted TEXT,
	table_size_encrypted TEXT,
	document_options_encrypted TEXT,
	quote_template_id INTEGER,
	created_at DATETIME
);
index ix_zavovez_pdf_settings_versions_owner
CREATE INDEX ix_zavovez_pdf_settings_versions_owner ON zavovez_pdf_settings_versions (version_owner, valid_to);
index ix_zavovez_pdf_settings_versions_record
CREATE INDEX ix_zavovez_pdf_settings_versions_record ON zavovez_pdf_settings_versions (id, valid_to);
trigger zavovez_calculation_categories_keep_INSERT
CREATE TRIGGER zavovez_calculation_categories_keep_INSERT AFTER INSERT ON zavovez_calculation_categories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_categories_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_categories_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_categories_keep_UPDATE
CREATE TRIGGER zavovez_calculation_categories_keep_UPDATE AFTER UPDATE ON zavovez_calculation_categories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_categories_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, name_index, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.name_index, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_categories_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_categories_keep_DELETE
CREATE TRIGGER zavovez_calculation_categories_keep_DELETE AFTER DELETE ON zavovez_calculation_categories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_categories_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, name_index, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.name_index, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_categories_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_subcategories_keep_INSERT
CREATE TRIGGER zavovez_calculation_subcategories_keep_INSERT AFTER INSERT ON zavovez_calculation_subcategories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_subcategories_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_subcategories_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_subcategories_keep_UPDATE
CREATE TRIGGER zavovez_calculation_subcategories_keep_UPDATE AFTER UPDATE ON zavovez_calculation_subcategories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_subcategories_versions (version_owner, valid_to, row_absent, id, owner_id, category_encrypted, name_encrypted, category_index, name_index, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.category_encrypted, OLD.name_encrypted, OLD.category_index, OLD.name_index, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_subcategories_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_subcategories_keep_DELETE
CREATE TRIGGER zavovez_calculation_subcategories_keep_DELETE AFTER DELETE ON zavovez_calculation_subcategories FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_subcategories_versions (version_owner, valid_to, row_absent, id, owner_id, category_encrypted, name_encrypted, category_index, name_index, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.category_encrypted, OLD.name_encrypted, OLD.category_index, OLD.name_index, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_subcategories_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_parameters_keep_INSERT
CREATE TRIGGER zavovez_calculation_parameters_keep_INSERT AFTER INSERT ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_parameters_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_parameters_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_parameters_keep_UPDATE
CREATE TRIGGER zavovez_calculation_parameters_keep_UPDATE AFTER UPDATE ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_parameters_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, type_encrypted, category_encrypted, name_index, category_index, type_index, search_index, search_index_version, category_label, type_label, unit_label_encrypted, value_label_encrypted, curve_method_encrypted, calculation_mode_encrypted, decimal_places_encrypted, calculation_unit_encrypted, count_partial_unit_encrypted, formula_type_encrypted, formula_config_encrypted, subparameters_encrypted, parameter_role, information_value_encrypted, linked_parameter_id, color, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.type_encrypted, OLD.category_encrypted, OLD.name_index, OLD.category_index, OLD.type_index, OLD.search_index, OLD.search_index_version, OLD.category_label, OLD.type_label, OLD.unit_label_encrypted, OLD.value_label_encrypted, OLD.curve_method_encrypted, OLD.calculation_mode_encrypted, OLD.decimal_places_encrypted, OLD.calculation_unit_encrypted, OLD.count_partial_unit_encrypted, OLD.formula_type_encrypted, OLD.formula_config_encrypted, OLD.subparameters_encrypted, OLD.parameter_role, OLD.information_value_encrypted, OLD.linked_parameter_id, OLD.color, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_parameters_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_parameters_keep_DELETE
CREATE TRIGGER zavovez_calculation_parameters_keep_DELETE AFTER DELETE ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_parameters_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, type_encrypted, category_encrypted, name_index, category_index, type_index, search_index, search_index_version, category_label, type_label, unit_label_encrypted, value_label_encrypted, curve_method_encrypted, calculation_mode_encrypted, decimal_places_encrypted, calculation_unit_encrypted, count_partial_unit_encrypted, formula_type_encrypted, formula_config_encrypted, subparameters_encrypted, parameter_role, information_value_encrypted, linked_parameter_id, color, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.type_encrypted, OLD.category_encrypted, OLD.name_index, OLD.category_index, OLD.type_index, OLD.search_index, OLD.search_index_version, OLD.category_label, OLD.type_label, OLD.unit_label_encrypted, OLD.value_label_encrypted, OLD.curve_method_encrypted, OLD.calculation_mode_encrypted, OLD.decimal_places_encrypted, OLD.calculation_unit_encrypted, OLD.count_partial_unit_encrypted, OLD.formula_type_encrypted, OLD.formula_config_encrypted, OLD.subparameters_encrypted, OLD.parameter_role, OLD.information_value_encrypted, OLD.linked_parameter_id, OLD.color, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_parameters_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_curve_points_keep_INSERT
CREATE TRIGGER zavovez_curve_points_keep_INSERT AFTER INSERT ON zavovez_curve_points FOR EACH ROW BEGIN INSERT INTO zavovez_curve_points_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = COALESCE((SELECT p.owner_id FROM zavovez_calculation_parameters p WHERE p.id = NEW.parameter_id), (SELECT pv.version_owner FROM zavovez_calculation_parameters_versions pv WHERE pv.id = NEW.parameter_id ORDER BY pv.version_id DESC LIMIT 1)) AND NOT EXISTS (SELECT 1 FROM zavovez_curve_points_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_curve_points_keep_UPDATE
CREATE TRIGGER zavovez_curve_points_keep_UPDATE AFTER UPDATE ON zavovez_curve_points FOR EACH ROW BEGIN INSERT INTO zavovez_curve_points_versions (version_owner, valid_to, row_absent, id, parameter_id, x_encrypted, y_encrypted, note_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.parameter_id, OLD.x_encrypted, OLD.y_encrypted, OLD.note_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = COALESCE((SELECT p.owner_id FROM zavovez_calculation_parameters p WHERE p.id = OLD.parameter_id), (SELECT pv.version_owner FROM zavovez_calculation_parameters_versions pv WHERE pv.id = OLD.parameter_id ORDER BY pv.version_id DESC LIMIT 1)) AND NOT EXISTS (SELECT 1 FROM zavovez_curve_points_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_curve_points_keep_DELETE
CREATE TRIGGER zavovez_curve_points_keep_DELETE AFTER DELETE ON zavovez_curve_points FOR EACH ROW BEGIN INSERT INTO zavovez_curve_points_versions (version_owner, valid_to, row_absent, id, parameter_id, x_encrypted, y_encrypted, note_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.parameter_id, OLD.x_encrypted, OLD.y_encrypted, OLD.note_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = COALESCE((SELECT p.owner_id FROM zavovez_calculation_parameters p WHERE p.id = OLD.parameter_id), (SELECT pv.version_owner FROM zavovez_calculation_parameters_versions pv WHERE pv.id = OLD.parameter_id ORDER BY pv.version_id DESC LIMIT 1)) AND NOT EXISTS (SELECT 1 FROM zavovez_curve_points_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_products_keep_INSERT
CREATE TRIGGER zavovez_calculation_products_keep_INSERT AFTER INSERT ON zavovez_calculation_products FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_products_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_products_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_products_keep_UPDATE
CREATE TRIGGER zavovez_calculation_products_keep_UPDATE AFTER UPDATE ON zavovez_calculation_products FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_products_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, item_number_encrypted, description_encrypted, unit_label_encrypted, name_index, item_number_index, search_index, price_source_encrypted, tier_prices_encrypted, base_quantity_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.item_number_encrypted, OLD.description_encrypted, OLD.unit_label_encrypted, OLD.name_index, OLD.item_number_index, OLD.search_index, OLD.price_source_encrypted, OLD.tier_prices_encrypted, OLD.base_quantity_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_products_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_products_keep_DELETE
CREATE TRIGGER zavovez_calculation_products_keep_DELETE AFTER DELETE ON zavovez_calculation_products FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_products_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, item_number_encrypted, description_encrypted, unit_label_encrypted, name_index, item_number_index, search_index, price_source_encrypted, tier_prices_encrypted, base_quantity_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.item_number_encrypted, OLD.description_encrypted, OLD.unit_label_encrypted, OLD.name_index, OLD.item_number_index, OLD.search_index, OLD.price_source_encrypted, OLD.tier_prices_encrypted, OLD.base_quantity_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_products_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_product_parameters_keep_INSERT
CREATE TRIGGER zavovez_calculation_product_parameters_keep_INSERT AFTER INSERT ON zavovez_calculation_product_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_product_parameters_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_product_parameters_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_product_parameters_keep_UPDATE
CREATE TRIGGER zavovez_calculation_product_parameters_keep_UPDATE AFTER UPDATE ON zavovez_calculation_product_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_product_parameters_versions (version_owner, valid_to, row_absent, id, owner_id, product_id, parameter_id, quantity_factor_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.product_id, OLD.parameter_id, OLD.quantity_factor_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_product_parameters_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_calculation_product_parameters_keep_DELETE
CREATE TRIGGER zavovez_calculation_product_parameters_keep_DELETE AFTER DELETE ON zavovez_calculation_product_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_calculation_product_parameters_versions (version_owner, valid_to, row_absent, id, owner_id, product_id, parameter_id, quantity_factor_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.product_id, OLD.parameter_id, OLD.quantity_factor_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_calculation_product_parameters_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_customers_keep_INSERT
CREATE TRIGGER zavovez_customers_keep_INSERT AFTER INSERT ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customers_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_customers_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_customers_keep_UPDATE
CREATE TRIGGER zavovez_customers_keep_UPDATE AFTER UPDATE ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customers_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, address_encrypted, contact_encrypted, email_encrypted, phone_encrypted, notes_encrypted, is_active, name_key, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.address_encrypted, OLD.contact_encrypted, OLD.email_encrypted, OLD.phone_encrypted, OLD.notes_encrypted, OLD.is_active, OLD.name_key, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_customers_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_customers_keep_DELETE
CREATE TRIGGER zavovez_customers_keep_DELETE AFTER DELETE ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customers_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, address_encrypted, contact_encrypted, email_encrypted, phone_encrypted, notes_encrypted, is_active, name_key, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.address_encrypted, OLD.contact_encrypted, OLD.email_encrypted, OLD.phone_encrypted, OLD.notes_encrypted, OLD.is_active, OLD.name_key, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_customers_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_quotes_keep_INSERT
CREATE TRIGGER zavovez_quotes_keep_INSERT AFTER INSERT ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_quotes_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_quotes_keep_UPDATE
CREATE TRIGGER zavovez_quotes_keep_UPDATE AFTER UPDATE ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_versions (version_owner, valid_to, row_absent, id, owner_id, customer_id, number, customer_encrypted, title_encrypted, quantity_encrypted, currency_encrypted, items_encrypted, total_encrypted, status_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.quantity_encrypted, OLD.currency_encrypted, OLD.items_encrypted, OLD.total_encrypted, OLD.status_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_quotes_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_quotes_keep_DELETE
CREATE TRIGGER zavovez_quotes_keep_DELETE AFTER DELETE ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_versions (version_owner, valid_to, row_absent, id, owner_id, customer_id, number, customer_encrypted, title_encrypted, quantity_encrypted, currency_encrypted, items_encrypted, total_encrypted, status_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.quantity_encrypted, OLD.currency_encrypted, OLD.items_encrypted, OLD.total_encrypted, OLD.status_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_quotes_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_delivery_notes_keep_INSERT
CREATE TRIGGER zavovez_delivery_notes_keep_INSERT AFTER INSERT ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_delivery_notes_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_delivery_notes_keep_UPDATE
CREATE TRIGGER zavovez_delivery_notes_keep_UPDATE AFTER UPDATE ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, number, customer_encrypted, title_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_delivery_notes_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_delivery_notes_keep_DELETE
CREATE TRIGGER zavovez_delivery_notes_keep_DELETE AFTER DELETE ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, number, customer_encrypted, title_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_delivery_notes_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_invoices_keep_INSERT
CREATE TRIGGER zavovez_invoices_keep_INSERT AFTER INSERT ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_invoices_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_invoices_keep_UPDATE
CREATE TRIGGER zavovez_invoices_keep_UPDATE AFTER UPDATE ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, delivery_note_id, customer_id, number, customer_encrypted, title_encrypted, status_encrypted, total_encrypted, currency_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.delivery_note_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.status_encrypted, OLD.total_encrypted, OLD.currency_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_invoices_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_invoices_keep_DELETE
CREATE TRIGGER zavovez_invoices_keep_DELETE AFTER DELETE ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, delivery_note_id, customer_id, number, customer_encrypted, title_encrypted, status_encrypted, total_encrypted, currency_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.delivery_note_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.status_encrypted, OLD.total_encrypted, OLD.currency_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_invoices_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_work_orders_keep_INSERT
CREATE TRIGGER zavovez_work_orders_keep_INSERT AFTER INSERT ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_work_orders_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_work_orders_keep_UPDATE
CREATE TRIGGER zavovez_work_orders_keep_UPDATE AFTER UPDATE ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, customer_id, number, customer_encrypted, title_encrypted, status_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.status_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_work_orders_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_work_orders_keep_DELETE
CREATE TRIGGER zavovez_work_orders_keep_DELETE AFTER DELETE ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_versions (version_owner, valid_to, row_absent, id, owner_id, quote_id, customer_id, number, customer_encrypted, title_encrypted, status_encrypted, details_encrypted, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.quote_id, OLD.customer_id, OLD.number, OLD.customer_encrypted, OLD.title_encrypted, OLD.status_encrypted, OLD.details_encrypted, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_work_orders_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_document_presets_keep_INSERT
CREATE TRIGGER zavovez_document_presets_keep_INSERT AFTER INSERT ON zavovez_document_presets FOR EACH ROW BEGIN INSERT INTO zavovez_document_presets_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_document_presets_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_document_presets_keep_UPDATE
CREATE TRIGGER zavovez_document_presets_keep_UPDATE AFTER UPDATE ON zavovez_document_presets FOR EACH ROW BEGIN INSERT INTO zavovez_document_presets_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, options_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.options_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_document_presets_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_document_presets_keep_DELETE
CREATE TRIGGER zavovez_document_presets_keep_DELETE AFTER DELETE ON zavovez_document_presets FOR EACH ROW BEGIN INSERT INTO zavovez_document_presets_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, options_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.options_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_document_presets_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_text_templates_keep_INSERT
CREATE TRIGGER zavovez_text_templates_keep_INSERT AFTER INSERT ON zavovez_text_templates FOR EACH ROW BEGIN INSERT INTO zavovez_text_templates_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_text_templates_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_text_templates_keep_UPDATE
CREATE TRIGGER zavovez_text_templates_keep_UPDATE AFTER UPDATE ON zavovez_text_templates FOR EACH ROW BEGIN INSERT INTO zavovez_text_templates_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, body_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.body_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_text_templates_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_text_templates_keep_DELETE
CREATE TRIGGER zavovez_text_templates_keep_DELETE AFTER DELETE ON zavovez_text_templates FOR EACH ROW BEGIN INSERT INTO zavovez_text_templates_versions (version_owner, valid_to, row_absent, id, owner_id, name_encrypted, body_encrypted, is_active, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.name_encrypted, OLD.body_encrypted, OLD.is_active, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_text_templates_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_pdf_settings_keep_INSERT
CREATE TRIGGER zavovez_pdf_settings_keep_INSERT AFTER INSERT ON zavovez_pdf_settings FOR EACH ROW BEGIN INSERT INTO zavovez_pdf_settings_versions (version_owner, valid_to, row_absent, id) SELECT n.owner_id, n.change_number, TRUE, NEW.id FROM zavovez_change_numbers n WHERE n.owner_id = NEW.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_pdf_settings_versions v WHERE v.id = NEW.id AND v.valid_to = n.change_number); END;
trigger zavovez_pdf_settings_keep_UPDATE
CREATE TRIGGER zavovez_pdf_settings_keep_UPDATE AFTER UPDATE ON zavovez_pdf_settings FOR EACH ROW BEGIN INSERT INTO zavovez_pdf_settings_versions (version_owner, valid_to, row_absent, id, owner_id, logo_filename_encrypted, logo_mime_encrypted, logo_data_encrypted, logo_position, logo_width_mm_encrypted, font_family, custom_font_filename_encrypted, custom_font_data_encrypted, title_size_encrypted, heading_size_encrypted, body_size_encrypted, table_size_encrypted, document_options_encrypted, quote_template_id, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.logo_filename_encrypted, OLD.logo_mime_encrypted, OLD.logo_data_encrypted, OLD.logo_position, OLD.logo_width_mm_encrypted, OLD.font_family, OLD.custom_font_filename_encrypted, OLD.custom_font_data_encrypted, OLD.title_size_encrypted, OLD.heading_size_encrypted, OLD.body_size_encrypted, OLD.table_size_encrypted, OLD.document_options_encrypted, OLD.quote_template_id, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_pdf_settings_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_pdf_settings_keep_DELETE
CREATE TRIGGER zavovez_pdf_settings_keep_DELETE AFTER DELETE ON zavovez_pdf_settings FOR EACH ROW BEGIN INSERT INTO zavovez_pdf_settings_versions (version_owner, valid_to, row_absent, id, owner_id, logo_filename_encrypted, logo_mime_encrypted, logo_data_encrypted, logo_position, logo_width_mm_encrypted, font_family, custom_font_filename_encrypted, custom_font_data_encrypted, title_size_encrypted, heading_size_encrypted, body_size_encrypted, table_size_encrypted, document_options_encrypted, quote_template_id, created_at) SELECT n.owner_id, n.change_number, FALSE, OLD.id, OLD.owner_id, OLD.logo_filename_encrypted, OLD.logo_mime_encrypted, OLD.logo_data_encrypted, OLD.logo_position, OLD.logo_width_mm_encrypted, OLD.font_family, OLD.custom_font_filename_encrypted, OLD.custom_font_data_encrypted, OLD.title_size_encrypted, OLD.heading_size_encrypted, OLD.body_size_encrypted, OLD.table_size_encrypted, OLD.document_options_encrypted, OLD.quote_template_id, OLD.created_at FROM zavovez_change_numbers n WHERE n.owner_id = OLD.owner_id AND NOT EXISTS (SELECT 1 FROM zavovez_pdf_settings_versions v WHERE v.id = OLD.id AND v.valid_to = n.change_number); END;
trigger zavovez_users_drop_versions
CREATE TRIGGER zavovez_users_drop_versions BEFORE DELETE ON zavovez_users FOR EACH ROW BEGIN DELETE FROM zavovez_change_numbers WHERE owner_id = OLD.id; DELETE FROM zavovez_history_change_numbers WHERE owner_id = OLD.id; DELETE FROM zavovez_calculation_categories_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_calculation_subcategories_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_calculation_parameters_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_curve_points_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_calculation_products_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_calculation_product_parameters_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_customers_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_quotes_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_delivery_notes_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_invoices_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_work_orders_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_document_presets_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_text_templates_versions WHERE version_owner = OLD.id; DELETE FROM zavovez_pdf_settings_versions WHERE version_owner = OLD.id; END;
table zavovez_owner_counts
CREATE TABLE zavovez_owner_counts (
	owner_id INTEGER NOT NULL PRIMARY KEY,
	active_parameters INTEGER NOT NULL DEFAULT 0,
	active_customers INTEGER NOT NULL DEFAULT 0,
	quotes INTEGER NOT NULL DEFAULT 0,
	work_orders INTEGER NOT NULL DEFAULT 0,
	delivery_notes INTEGER NOT NULL DEFAULT 0,
	invoices INTEGER NOT NULL DEFAULT 0
);
trigger zavovez_calculation_parameters_count_insert
CREATE TRIGGER zavovez_calculation_parameters_count_insert AFTER INSERT ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_parameters) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND NEW.is_active ON CONFLICT (owner_id) DO UPDATE SET active_parameters = active_parameters + excluded.active_parameters; END;
trigger zavovez_calculation_parameters_count_delete
CREATE TRIGGER zavovez_calculation_parameters_count_delete AFTER DELETE ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_parameters) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL AND OLD.is_active ON CONFLICT (owner_id) DO UPDATE SET active_parameters = active_parameters + excluded.active_parameters; END;
trigger zavovez_calculation_parameters_count_update
CREATE TRIGGER zavovez_calculation_parameters_count_update AFTER UPDATE OF is_active, owner_id ON zavovez_calculation_parameters FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_parameters) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL AND OLD.is_active ON CONFLICT (owner_id) DO UPDATE SET active_parameters = active_parameters + excluded.active_parameters; INSERT INTO zavovez_owner_counts (owner_id, active_parameters) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND NEW.is_active ON CONFLICT (owner_id) DO UPDATE SET active_parameters = active_parameters + excluded.active_parameters; END;
trigger zavovez_customers_count_insert
CREATE TRIGGER zavovez_customers_count_insert AFTER INSERT ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_customers) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND NEW.is_active ON CONFLICT (owner_id) DO UPDATE SET active_customers = active_customers + excluded.active_customers; END;
trigger zavovez_customers_count_delete
CREATE TRIGGER zavovez_customers_count_delete AFTER DELETE ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_customers) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL AND OLD.is_active ON CONFLICT (owner_id) DO UPDATE SET active_customers = active_customers + excluded.active_customers; END;
trigger zavovez_customers_count_update
CREATE TRIGGER zavovez_customers_count_update AFTER UPDATE OF is_active, owner_id ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, active_customers) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL AND OLD.is_active ON CONFLICT (owner_id) DO UPDATE SET active_customers = active_customers + excluded.active_customers; INSERT INTO zavovez_owner_counts (owner_id, active_customers) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND NEW.is_active ON CONFLICT (owner_id) DO UPDATE SET active_customers = active_customers + excluded.active_customers; END;
trigger zavovez_quotes_count_insert
CREATE TRIGGER zavovez_quotes_count_insert AFTER INSERT ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, quotes) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET quotes = quotes + excluded.quotes; END;
trigger zavovez_quotes_count_delete
CREATE TRIGGER zavovez_quotes_count_delete AFTER DELETE ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, quotes) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET quotes = quotes + excluded.quotes; END;
trigger zavovez_work_orders_count_insert
CREATE TRIGGER zavovez_work_orders_count_insert AFTER INSERT ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, work_orders) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET work_orders = work_orders + excluded.work_orders; END;
trigger zavovez_work_orders_count_delete
CREATE TRIGGER zavovez_work_orders_count_delete AFTER DELETE ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, work_orders) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET work_orders = work_orders + excluded.work_orders; END;
trigger zavovez_delivery_notes_count_insert
CREATE TRIGGER zavovez_delivery_notes_count_insert AFTER INSERT ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, delivery_notes) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET delivery_notes = delivery_notes + excluded.delivery_notes; END;
trigger zavovez_delivery_notes_count_delete
CREATE TRIGGER zavovez_delivery_notes_count_delete AFTER DELETE ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, delivery_notes) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET delivery_notes = delivery_notes + excluded.delivery_notes; END;
trigger zavovez_invoices_count_insert
CREATE TRIGGER zavovez_invoices_count_insert AFTER INSERT ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, invoices) SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET invoices = invoices + excluded.invoices; END;
trigger zavovez_invoices_count_delete
CREATE TRIGGER zavovez_invoices_count_delete AFTER DELETE ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_owner_counts (owner_id, invoices) SELECT OLD.owner_id, -1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (owner_id) DO UPDATE SET invoices = invoices + excluded.invoices; END;
table zavovez_customer_search_marks
CREATE TABLE zavovez_customer_search_marks (
	customer_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	changed INTEGER NOT NULL
);
index ix_zavovez_customer_search_marks_owner
CREATE INDEX ix_zavovez_customer_search_marks_owner ON zavovez_customer_search_marks (owner_id, changed);
trigger zavovez_customers_search_mark_insert
CREATE TRIGGER zavovez_customers_search_mark_insert AFTER INSERT ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customer_search_marks (customer_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_customer_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (customer_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_customers_search_mark_update
CREATE TRIGGER zavovez_customers_search_mark_update AFTER UPDATE ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customer_search_marks (customer_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_customer_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (customer_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_customers_search_mark_delete
CREATE TRIGGER zavovez_customers_search_mark_delete AFTER DELETE ON zavovez_customers FOR EACH ROW BEGIN INSERT INTO zavovez_customer_search_marks (customer_id, owner_id, changed) SELECT OLD.id, OLD.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_customer_search_marks m WHERE m.owner_id = OLD.owner_id), 0) + 1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (customer_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
table zavovez_quotes_search_marks
CREATE TABLE zavovez_quotes_search_marks (
	document_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	changed INTEGER NOT NULL
);
index ix_zavovez_quotes_search_marks_owner
CREATE INDEX ix_zavovez_quotes_search_marks_owner ON zavovez_quotes_search_marks (owner_id, changed);
trigger zavovez_quotes_search_mark_insert
CREATE TRIGGER zavovez_quotes_search_mark_insert AFTER INSERT ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_quotes_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_quotes_search_mark_update
CREATE TRIGGER zavovez_quotes_search_mark_update AFTER UPDATE ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_quotes_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_quotes_search_mark_delete
CREATE TRIGGER zavovez_quotes_search_mark_delete AFTER DELETE ON zavovez_quotes FOR EACH ROW BEGIN INSERT INTO zavovez_quotes_search_marks (document_id, owner_id, changed) SELECT OLD.id, OLD.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_quotes_search_marks m WHERE m.owner_id = OLD.owner_id), 0) + 1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
table zavovez_work_orders_search_marks
CREATE TABLE zavovez_work_orders_search_marks (
	document_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	changed INTEGER NOT NULL
);
index ix_zavovez_work_orders_search_marks_owner
CREATE INDEX ix_zavovez_work_orders_search_marks_owner ON zavovez_work_orders_search_marks (owner_id, changed);
trigger zavovez_work_orders_search_mark_insert
CREATE TRIGGER zavovez_work_orders_search_mark_insert AFTER INSERT ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_work_orders_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_work_orders_search_mark_update
CREATE TRIGGER zavovez_work_orders_search_mark_update AFTER UPDATE ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_work_orders_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_work_orders_search_mark_delete
CREATE TRIGGER zavovez_work_orders_search_mark_delete AFTER DELETE ON zavovez_work_orders FOR EACH ROW BEGIN INSERT INTO zavovez_work_orders_search_marks (document_id, owner_id, changed) SELECT OLD.id, OLD.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_work_orders_search_marks m WHERE m.owner_id = OLD.owner_id), 0) + 1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
table zavovez_delivery_notes_search_marks
CREATE TABLE zavovez_delivery_notes_search_marks (
	document_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	changed INTEGER NOT NULL
);
index ix_zavovez_delivery_notes_search_marks_owner
CREATE INDEX ix_zavovez_delivery_notes_search_marks_owner ON zavovez_delivery_notes_search_marks (owner_id, changed);
trigger zavovez_delivery_notes_search_mark_insert
CREATE TRIGGER zavovez_delivery_notes_search_mark_insert AFTER INSERT ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_delivery_notes_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_delivery_notes_search_mark_update
CREATE TRIGGER zavovez_delivery_notes_search_mark_update AFTER UPDATE ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_delivery_notes_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_delivery_notes_search_mark_delete
CREATE TRIGGER zavovez_delivery_notes_search_mark_delete AFTER DELETE ON zavovez_delivery_notes FOR EACH ROW BEGIN INSERT INTO zavovez_delivery_notes_search_marks (document_id, owner_id, changed) SELECT OLD.id, OLD.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_delivery_notes_search_marks m WHERE m.owner_id = OLD.owner_id), 0) + 1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
table zavovez_invoices_search_marks
CREATE TABLE zavovez_invoices_search_marks (
	document_id INTEGER NOT NULL PRIMARY KEY,
	owner_id INTEGER NOT NULL,
	changed INTEGER NOT NULL
);
index ix_zavovez_invoices_search_marks_owner
CREATE INDEX ix_zavovez_invoices_search_marks_owner ON zavovez_invoices_search_marks (owner_id, changed);
trigger zavovez_invoices_search_mark_insert
CREATE TRIGGER zavovez_invoices_search_mark_insert AFTER INSERT ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_invoices_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_invoices_search_mark_update
CREATE TRIGGER zavovez_invoices_search_mark_update AFTER UPDATE ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_search_marks (document_id, owner_id, changed) SELECT NEW.id, NEW.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_invoices_search_marks m WHERE m.owner_id = NEW.owner_id), 0) + 1 WHERE NEW.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
trigger zavovez_invoices_search_mark_delete
CREATE TRIGGER zavovez_invoices_search_mark_delete AFTER DELETE ON zavovez_invoices FOR EACH ROW BEGIN INSERT INTO zavovez_invoices_search_marks (document_id, owner_id, changed) SELECT OLD.id, OLD.owner_id, COALESCE((SELECT MAX(m.changed) FROM zavovez_invoices_search_marks m WHERE m.owner_id = OLD.owner_id), 0) + 1 WHERE OLD.owner_id IS NOT NULL ON CONFLICT (document_id) DO UPDATE SET owner_id = excluded.owner_id, changed = excluded.changed; END;
table zavovez_ended_sessions
CREATE TABLE zavovez_ended_sessions (session_id VARCHAR(64) NOT NULL PRIMARY KEY, ended_until TIMESTAMP NOT NULL);
table zavovez_upkeep_marks
CREATE TABLE zavovez_upkeep_marks (name VARCHAR(64) NOT NULL PRIMARY KEY, version INTEGER NOT NULL);
table zavovez_signin_attempts
CREATE TABLE zavovez_signin_attempts (rule VARCHAR(16) NOT NULL, key VARCHAR(80) NOT NULL, failures INTEGER NOT NULL DEFAULT 0, pending INTEGER NOT NULL DEFAULT 0, pending_since DOUBLE PRECISION NOT NULL DEFAULT 0, last_failure DOUBLE PRECISION NOT NULL DEFAULT 0, blocked_until DOUBLE PRECISION NOT NULL DEFAULT 0, refusal_told BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (rule, key));
