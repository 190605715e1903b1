"""Refining trained tree models on coreset rows: scikit-learn, XGBoost and LightGBM."""
