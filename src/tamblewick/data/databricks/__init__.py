"""Reading query results from a Databricks SQL warehouse."""
