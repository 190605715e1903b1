"""Services: the user-facing front of coresets and coreset trees."""
